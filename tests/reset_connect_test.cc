// Two ways a printer ends a job that the plain delivery table does not tell apart: a reset after the
// whole job was acknowledged (a failure in words of its own, delivered with resetok) against a
// reset with data unread, and a connect that gets no answer at all (the connect time limit, from
// the command line, the printcap and the default). Rows run side by side.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

enum class Peer {
  kResetAtEnd,     // reads the whole job, resets 600 ms after its end of stream (acknowledged by then)
  kResetUnread,    // reads 1000 bytes, stops reading, resets half a second later
  kResetAtAccept,  // resets the connection as soon as it is accepted
  kNoAnswer,       // its listen queue is full: the connect gets no answer
};

struct Row {
  const char *name;
  Peer peer;
  std::string caps;                // printcap capabilities (the job then reads the entry); "": -pc
  std::vector<std::string> words;  // more job words
  size_t size;                     // job bytes (binary mode)
  int exit_status;
  std::string fatal;               // the log's last line ends with this ("" for a delivered job)
  std::vector<std::string> in_log, not_in_log;
  double min_seconds, max_seconds;
};

const char kAllAcked[] = "FATAL ERROR -  delivery failed: connection reset by the server after every byte was acknowledged";

std::vector<Row> rows() {
  return {
      {"reset_after_every_byte", Peer::kResetAtEnd, "", {}, 50000, 1, kAllAcked, {}, {"Remote print complete"}, 0, 20},
      {"reset_after_every_byte_resetok", Peer::kResetAtEnd, "", {"resetok=enable"}, 50000, 0, "",
       {" Server reset the connection after every byte was acknowledged; counted as delivered (resetok)\n",
        " Remote print complete\n"},
       {"FATAL"}, 0, 20},
      {"reset_after_every_byte_tpfd_resetok", Peer::kResetAtEnd, ":tpfd_resetok=enable", {}, 50000, 0, "",
       {"counted as delivered (resetok)"}, {"FATAL"}, 0, 20},
      {"resetok_disabled_on_the_command_line", Peer::kResetAtEnd, ":tpfd_resetok=enable", {"resetok=disable"}, 50000,
       1, kAllAcked, {}, {}, 0, 20},
      // A busy printer resets at once: a job larger than what its system takes in before that was
      // never taken, whatever resetok says. (One that fits would have been acknowledged, end and
      // all, by the time the printer gets round to the reset: resetok trusts that.)
      {"reset_at_accept_resetok", Peer::kResetAtAccept, "", {"resetok=enable"}, 1 << 20, 1, "", {"FATAL ERROR"},
       {"after every byte was acknowledged", "counted as delivered", "Remote print complete"}, 0, 20},
      // A printer that resets with data unread never acknowledged it all: resetok does not cover it.
      {"reset_with_data_unread_resetok", Peer::kResetUnread, "", {"resetok=enable"}, 1 << 20, 1, "",
       {"FATAL ERROR"}, {"after every byte was acknowledged", "counted as delivered", "Remote print complete"}, 0,
       20},
      {"no_answer_ct2", Peer::kNoAnswer, "", {"ct=2", "retry=0"}, 10, 1,
       "FATAL ERROR -  can't connect to the printer. retries exhausted", {" within 2 s\n"}, {}, 1.8, 8},
      {"no_answer_tpfd_ct2", Peer::kNoAnswer, ":tpfd_ct=2:tpfd_retry=0", {}, 10, 1,
       "FATAL ERROR -  can't connect to the printer. retries exhausted", {" within 2 s\n"}, {}, 1.8, 8},
      {"no_answer_default_10s", Peer::kNoAnswer, "", {"retry=0"}, 10, 1,
       "FATAL ERROR -  can't connect to the printer. retries exhausted", {" within 10 s\n"}, {}, 9.8, 16},
  };
}

std::string last_line(const std::string &log) {
  std::vector<std::string> l = lines_of(log);
  return l.empty() ? "" : l.back();
}

// The row's failures ("" when it holds).
std::string run_row(const Row &row) {
  TempDir dir;
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<SilentPort> silent;
  std::string port;
  if (row.peer == Peer::kNoAnswer) {
    silent = std::make_unique<SilentPort>();
    port = silent->port_str();
  } else {
    server = std::make_unique<FakeServer>(row.peer == Peer::kResetAtEnd      ? ConnScript().reset_at_end(600)
                                          : row.peer == Peer::kResetAtAccept ? ConnScript().reset()
                                                                             : ConnScript().reset_after(1000, 500));
    port = server->port_str();
  }
  std::vector<std::string> args;
  if (row.caps.empty()) {
    args = {"127.0.0.1", "job1", "-pc", port};
  } else {
    write_file(dir.file("printcap"), "net1:lp=net1:tpfd_n=127.0.0.1:tpfd_p=" + port + ":tpfd_q=disable" + row.caps + ":\n");
    args = {"net1", "job1"};
  }
  args.insert(args.end(), {"-ld", "lognm=" + dir.file("job.log"), "-text"});
  args.insert(args.end(), row.words.begin(), row.words.end());
  const std::string input = random_bytes(row.size, 7);
  RunResult r = run(bin_path("tpfeed_t"), args, input, dir.path(), 60);
  const std::string log = read_file(dir.file("job.log"));

  std::string f;
  if (r.exit_status != row.exit_status) f += " exit status " + std::to_string(r.exit_status) + ";";
  if (r.seconds < row.min_seconds || r.seconds > row.max_seconds) f += " took " + std::to_string(r.seconds) + " s;";
  const std::string last = last_line(log);
  if (!row.fatal.empty() && (last.size() < row.fatal.size() || last.compare(last.size() - row.fatal.size(), std::string::npos, row.fatal) != 0))
    f += " last line is not the fatal line;";
  for (const std::string &t : row.in_log)
    if (log.find(t) == std::string::npos) f += " no \"" + t + "\";";
  for (const std::string &t : row.not_in_log)
    if (log.find(t) != std::string::npos) f += " \"" + t + "\" in the log;";
  if (row.peer == Peer::kNoAnswer) {
    // One failed attempt, in words.
    if (count_of(log, "Connect failed") != 1) f += " not one failed attempt;";
    if (log.find(" Connect failed: no answer from 127.0.0.1 port " + port + " within ") == std::string::npos)
      f += " the attempt is not in words;";
  } else {
    server->wait_done(1, 10);
    if (row.peer == Peer::kResetAtEnd && server->received(0) != wire_form_binary(input))
      f += " the server did not read the whole job;";
  }
  return f.empty() ? "" : f + "\n" + log;
}

TEST(ResetAndConnectLimit, Table) {
  const std::vector<Row> all = rows();
  std::vector<std::string> failures(all.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i) threads.emplace_back([&, i] {
      try {
        failures[i] = run_row(all[i]);
      } catch (const std::exception &e) {
        failures[i] = e.what();
      }
    });
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(failures[i], "") << all[i].name;
}

}  // namespace
