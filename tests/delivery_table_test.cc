// The delivery table: the real program against the emulator misbehaving in every way it knows, at
// job sizes from 1 byte to 16 MiB, in text and binary mode. For every row: exit status 0 exactly
// when the server read every byte in order; otherwise what it read is a proper prefix of the
// stream and the log's last line is the fatal-error line of the cause. Rows run side by side.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"

namespace {

struct Kind {
  const char *name;
  std::string faults;                 // tpfemu -F (empty: none)
  std::vector<std::string> emu_args;  // more tpfemu options
  std::vector<std::string> job_args;  // more tpfeed words
  std::string prefix;                 // what the server gets before the data (a poll string)
  bool delivered;                     // the job must end with status 0
  std::vector<std::string> causes;    // the last log line ends with one of these (failed rows)
  double max_seconds;                 // the job ends within this
};

// The fatal-error lines a connection that breaks during or after the data may end with.
const std::vector<std::string> kBroken = {
    "FATAL ERROR -  write failed", "FATAL ERROR -  circuit apparently dropped",
    "FATAL ERROR -  delivery failed: connection reset by the server",
    "FATAL ERROR -  delivery failed: server closed the connection with "};

// {HALF} in a fault stands for half the bytes of the job's stream.
std::vector<Kind> kinds() {
  return {
      {"ok", "", {}, {}, "", true, {}, 20},
      {"greeting", "greet:HELLO", {}, {"cd=1"}, "", true, {}, 20},
      // The urgent byte is read like any other: the stability wait ends at once, not after 30 s.
      {"urgent", "urgent", {}, {"cd=30"}, "", true, {}, 20},
      {"stall", "stall:{HALF}:1", {}, {}, "", true, {}, 20},
      {"noclose", "noclose", {}, {"eof=1"}, "", true, {}, 20},
      {"noclose_eof0", "noclose", {}, {"eof=0"}, "", true, {}, 5},
      {"close_in_stability_wait", "close,ok", {}, {"cd=1", "retry=1"}, "", true, {}, 20},
      {"poll_answered", "", {"-P", "?", "-R", "OK"}, {"ps=?", "pr=OK", "pi=-5"}, "?", true, {}, 20},
      {"close_at_accept", "close", {}, {}, "", false, kBroken, 20},
      {"reset_at_accept", "reset", {}, {}, "", false, kBroken, 20},
      {"close_after_half", "close:{HALF}", {}, {}, "", false, kBroken, 20},
      {"reset_after_half", "reset:{HALF}", {}, {}, "", false, kBroken, 20},
      {"close_during_poll", "pollclose", {"-P", "?"}, {"ps=?", "pr=OK", "pi=-5", "retry=3"}, "?", false,
       {"FATAL ERROR -  printer poll failed"}, 20},
  };
}

// One job's input and the stream the server should read for it (without any poll string).
struct Job {
  std::string input, wire;
};

struct Row {
  Kind kind;
  size_t size;
  bool binary;
  const Job *job;
  std::string name() const {
    return std::string(kind.name) + "/" + std::to_string(size) + "/" + (binary ? "binary" : "text");
  }
};

struct Outcome {
  std::string failure;  // empty: the row holds
  std::string summary;
};

// Lines of printable text (size bytes), or random bytes.
std::string job_input(size_t size, bool binary, unsigned seed) {
  if (binary) return random_bytes(size, seed);
  std::string s;
  s.reserve(size);
  for (size_t i = 0; s.size() < size; ++i)
    s += "line " + std::to_string(i) + " " + std::string(60, static_cast<char>('a' + i % 26)) + "\n";
  s.resize(size);
  return s;
}

std::string replace_half(std::string s, size_t half) {
  size_t at = s.find("{HALF}");
  if (at != std::string::npos) s.replace(at, 6, std::to_string(half));
  return s;
}

std::string last_line_of(const std::string &log) {
  std::vector<std::string> l = lines_of(log);
  return l.empty() ? "" : l.back();
}

Outcome run_row(const Row &row) {
  Outcome out;
  TempDir dir;
  const std::string &input = row.job->input;
  const std::string want = row.kind.prefix + row.job->wire;
  const size_t half = std::max<size_t>(1, want.size() / 2);

  std::vector<std::string> emu = {"-w", dir.file("port"), "-d", dir.path(), "-t", "120"};
  if (!row.kind.faults.empty()) {
    emu.push_back("-F");
    emu.push_back(replace_half(row.kind.faults, half));
  }
  emu.insert(emu.end(), row.kind.emu_args.begin(), row.kind.emu_args.end());
  Child server(bin_path("tpfemu"), emu, "", dir.path());
  if (!wait_until([&] { return file_exists(dir.file("port")); }, 10)) {
    out.failure = "the emulator did not start";
    return out;
  }
  const std::string port = std::to_string(std::stoi(read_file(dir.file("port"))));

  std::vector<std::string> args = {"127.0.0.1", "job1", "-pc", port, "-ld", "lognm=" + dir.file("job.log")};
  if (row.binary) args.push_back("-text");  // -text turns text mode off
  args.insert(args.end(), row.kind.job_args.begin(), row.kind.job_args.end());
  RunResult r = run(bin_path("tpfeed_t"), args, input, dir.path(), 60);
  server.signal(SIGTERM);
  server.wait(10);

  std::string got;
  for (int i = 1; file_exists(dir.file("conn-" + std::to_string(i) + ".bin")); ++i)
    got += read_file(dir.file("conn-" + std::to_string(i) + ".bin"));
  const std::string log = read_file(dir.file("job.log"));
  const std::string last = last_line_of(log);

  char summary[400];
  std::snprintf(summary, sizeof summary, "%-40s exit %2d, read %9zu of %9zu bytes, %5.1f s, last line: %s",
                row.name().c_str(), r.exit_status, got.size(), want.size(), r.seconds,
                last.size() > 9 ? last.substr(9).c_str() : last.c_str());
  out.summary = summary;

  std::string f;
  if (r.timed_out) f += " timed out;";
  if (r.seconds > row.kind.max_seconds) f += " took too long;";
  // The invariant.
  if ((r.exit_status == 0) != (got == want)) f += " exit status 0 does not match the whole stream read;";
  if (got.size() > want.size() || want.compare(0, got.size(), got) != 0) f += " what the server read is not a prefix;";
  // The row's own outcome.
  if (row.kind.delivered) {
    if (r.exit_status != 0) f += " should have been delivered;";
    if (last.find("Remote print complete") == std::string::npos) f += " no \"Remote print complete\" at the end;";
  } else {
    if (r.exit_status != 1) f += " should have failed with status 1;";
    bool named = false;
    for (const std::string &c : row.kind.causes) named = named || last.find(c) != std::string::npos;
    if (!named) f += " the last line is not the cause's fatal-error line;";
    if (log.find("Remote print complete") != std::string::npos) f += " says \"Remote print complete\";";
  }
  if (std::string(row.kind.name) == "noclose" &&
      log.find("Server did not confirm the end of the job (no close within 1 s); every byte was acknowledged\n") ==
          std::string::npos)
    f += " no line that the server did not confirm;";
  if (std::string(row.kind.name) == "noclose_eof0" && log.find("Server did not confirm") != std::string::npos)
    f += " eof=0 should take the acknowledgement alone;";
  if (std::string(row.kind.name) == "close_in_stability_wait" &&
      log.find(" Server closed the connection during the stability wait.\n") == std::string::npos)
    f += " no line for the close in the stability wait;";
  if (!f.empty()) out.failure = f + "\n" + log;
  return out;
}

TEST(DeliveryTable, EveryFaultEverySizeBothModes) {
  const std::vector<size_t> sizes = {1, 10000, 300000, size_t{16} << 20};
  std::vector<Job> jobs;  // for each size, text then binary
  for (size_t size : sizes)
    for (bool binary : {false, true}) {
      Job j;
      j.input = job_input(size, binary, static_cast<unsigned>(jobs.size() + 1));
      j.wire = wire_form(j.input, binary);
      jobs.push_back(std::move(j));
    }
  std::vector<Row> rows;
  for (const Kind &k : kinds())
    for (size_t i = 0; i < sizes.size(); ++i)
      for (int binary = 0; binary < 2; ++binary) rows.push_back({k, sizes[i], binary == 1, &jobs[2 * i + static_cast<size_t>(binary)]});

  std::vector<Outcome> outcomes(rows.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned threads = std::min<unsigned>(12, std::max(2u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < rows.size();) outcomes[i] = run_row(rows[i]);
    });
  for (std::thread &w : workers) w.join();

  for (size_t i = 0; i < rows.size(); ++i) {
    std::printf("%s\n", outcomes[i].summary.c_str());
    EXPECT_EQ(outcomes[i].failure, "") << rows[i].name();
  }
}

}  // namespace
