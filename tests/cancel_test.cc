// Cancelling a job with SIGTERM, SIGINT, SIGHUP or SIGQUIT at each phase, run as the real program
// against the scripted server: before the first data byte the job ends by the cancel path (status
// 2, the connection closed, temporary files gone); during the data the job is cut within a second
// and its stream ended as a job's (end byte and suffix string where the server takes them, the
// connection aborted where it does not; status 2); after the data it ends with status 0 when every
// byte was acknowledged; during the completion check it ends the check and the job ends with
// status 0. cancel=finish lets a job whose server reads on finish, and cuts one whose server reads
// no more.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log/job_log.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "tests/log_fixture.h"

namespace {

enum class Outcome {
  EndsJob,          // before the data: status 2, "Received SIGx signal."
  CutEndTaken,      // cut during the data, the stream's end taken by the server: status 2
  CutEndLost,       // cut during the data, the end not taken, the connection aborted: status 2
  SentUnconfirmed,  // after the data, every byte acknowledged: status 0
  AfterDataLost,    // after the data, bytes not acknowledged, the connection aborted: status 2
  EndsCheck,        // during the completion check: status 0
  Finished,         // cancel=finish and a server that reads on: the whole job, status 0
};

// True once the job is in a phase. job: the running job; log: its log so far.
using Ready = std::function<bool(const Child &job, const FakeServer &srv, const std::string &log)>;

// Where the job is when the signal comes, and what the server must then have got.
struct Phase {
  const char *name;
  std::vector<ConnScript> scripts;  // the server's scripts (empty: a port of the test's own)
  std::string extra_caps;           // more capabilities of the printcap entry
  std::vector<std::string> words;   // more words on the command line
  std::string input;
  Ready ready;  // true once the job is in the phase
  Outcome outcome;
  // What connection 0 holds at the end; for CutEndLost and AfterDataLost the stream whose prefix
  // it holds. With big, input is big_input() and this its stream (binary).
  std::string received;
  bool big = false;
  double seconds = 1;  // from the signal to the job's end at most (a small margin is added)
  InputEnd input_end = InputEnd::kClose;
  const char *program = "tpfeed_t";
};

// The phase begins when the job's log has text in it.
Ready logged(const char *text) {
  return [text](const Child &, const FakeServer &, const std::string &log) { return log.find(text) != std::string::npos; };
}
// The phase begins when the server has seen a poll string on the first connection.
bool polled(const Child &, const FakeServer &srv, const std::string &) { return srv.polls_seen(0) >= 1; }
// Bytes the process has read so far (its input), -1 when unknown.
long long bytes_read(pid_t pid) {
  const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}
// The phase begins when the server has stopped reading after the first 64 KiB and the job can
// send no more: it waits in ppoll and reads none of its input for a while, so the buffers of both
// ends are full (under load the job may still be filling them when the server stops).
bool stalled(const Child &job, const FakeServer &srv, const std::string &) {
  if (srv.received(0).size() < (64u << 10)) return false;
  const long long before = bytes_read(job.pid());
  usleep(300 * 1000);
  return before >= 0 && blocked_syscall(job.pid()) == SYS_ppoll && bytes_read(job.pid()) == before;
}

// A job that outlasts the socket buffers, made only by the phases that send it (the phases are
// listed when the test program starts, once for every test).
const std::string &big_input() {
  static const std::string big = random_bytes(16 << 20, 17);
  return big;
}
// A job that fits into the socket buffers of both ends, but not into the server's alone.
const std::string &buffered_input() {
  static const std::string input = random_bytes(1 << 20, 18);
  return input;
}

const std::vector<Phase> &phases() {
  static const ConnScript kStalled = ConnScript().pause_after(64 << 10, 30000);
  static const std::vector<Phase> all = {
      {"ConnectPause", {}, "", {"retry=-1"}, "a\n", logged("Connect failed"), Outcome::EndsJob, ""},
      {"Connecting", {}, "", {"retry=-1"}, "a\n",
       [](const Child &job, const FakeServer &, const std::string &log) {
         return log.find("Connecting to Server") != std::string::npos && blocked_syscall(job.pid()) == SYS_ppoll;
       },
       Outcome::EndsJob, ""},
      {"FilterStage", {}, "", {}, "a\n", logged("Filter: "), Outcome::EndsJob, ""},
      {"StabilityWait", {ConnScript()}, "tpfd_cd=30:", {}, "a\n",
       [](const Child &job, const FakeServer &srv, const std::string &) {
         return srv.connections() >= 1 && blocked_syscall(job.pid()) == SYS_ppoll;
       },
       Outcome::EndsJob, ""},
      {"PreDataPoll", {ConnScript().on_poll("?").silence()}, "tpfd_pcs=PFX:", {"ps=?", "pr=OK", "pi=-30"}, "a\n",
       polled, Outcome::EndsJob, "PFX?"},
      // The job's input has more to come: what was read goes out, then the end byte and suffix.
      {"InputWait", {ConnScript()}, "tpfd_scs=SFX:", {}, "ab\ncd",
       [](const Child &job, const FakeServer &, const std::string &log) {
         return log.find("Sending Data...") != std::string::npos && job.input_taken() &&
                blocked_syscall(job.pid()) == SYS_ppoll;
       },
       Outcome::CutEndTaken, "ab\n\rcd\fSFX", false, 1, InputEnd::kKeepOpen},
      // The filter's output file is on disk while the data goes out; it goes with the cut job.
      {"DelayPause", {ConnScript()}, "tpfd_scs=SFX:", {"dd=~", "filter=/bin/cat"}, "abc~def\n",
       logged("Delay trigger hit"), Outcome::CutEndTaken, "abc\fSFX"},
      {"TriggerPoll", {ConnScript().on_poll("?").answer({{"OK", 5000}})}, "tpfd_scs=SFX:",
       {"ps=?", "pr=OK", "pt=^", "pi=30"}, "abc^def\n", polled, Outcome::CutEndTaken, "abc?\fSFX"},
      // Funny filter mode, in the pause between the header stream and the data stream.
      {"HeaderPause", {ConnScript()}, "tpfd_scs=SFX:", {"filter=/bin/cat"}, "header\n\fdata line\n",
       [](const Child &, const FakeServer &srv, const std::string &log) {
         return log.find("Sending Data...") != std::string::npos && srv.received(0) == "header\n\r\f";
       },
       Outcome::CutEndTaken, "header\n\r\fSFX", false, 1, InputEnd::kClose, "tpfeed_funny"},
      // A printer that has stopped reading: nothing more goes, the connection is aborted.
      {"StalledTransfer", {kStalled}, "tpfd_scs=SFX:", {"-text"}, "", stalled, Outcome::CutEndLost, "", true},
      {"PostDataPoll", {ConnScript().on_poll("?").answer({{"OK", 5000}})}, "tpfd_scs=SFX:", {"ps=?", "pr=OK", "pi=30"},
       "a\n", polled, Outcome::SentUnconfirmed, "a\n\r\fSFX?"},
      // The server has every byte but reads no more, so it does not see the end and close.
      {"DeliveryWait", {ConnScript().pause_after(4, 30000)}, "", {"eof=30"}, "a\n",
       [](const Child &, const FakeServer &srv, const std::string &log) {
         return log.find("Transfer complete") != std::string::npos && srv.received(0) == "a\n\r\f";
       },
       Outcome::SentUnconfirmed, "a\n\r\f"},
      // The server reads nothing: the job lies in the buffers, not all acknowledged.
      {"DeliveryStalled", {ConnScript().pause_after(0, 30000)}, "", {"-text"}, buffered_input(),
       logged("Transfer complete"), Outcome::AfterDataLost, wire_form_binary(buffered_input())},
      // The check's connections are reset at once, so it waits out a pause after each.
      {"CompletionCheck", {ConnScript(), ConnScript().reset()}, "tpfd_tc=disable:tpfd_cd=1:", {"retry=-1"}, "a\n",
       [](const Child &, const FakeServer &, const std::string &log) {
         return log.find("Attempting completion check connection\n") != std::string::npos &&
                log.find("Stability read failed") != std::string::npos;
       },
       Outcome::EndsCheck, "a\n\r\f"},
      // cancel=finish: a printer that reads again within 10 seconds gets the whole job ...
      {"FinishResumes", {ConnScript().pause_after(64 << 10, 3000)}, "", {"-text", "cancel=finish"}, "", stalled,
       Outcome::Finished, "", true, 20},
      // ... one that reads no more is cut 10 seconds after the cancel (the printcap's form).
      {"FinishNeverReads", {kStalled}, "tpfd_cancel=finish:", {"-text"}, "", stalled, Outcome::CutEndLost, "", true,
       11},
  };
  return all;
}

const char *name_of(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : sig == SIGQUIT ? "SIGQUIT" : "SIGTERM";
}

// The byte count of the cut line "... job cut after N bytes" in log, or -1.
long cut_count(const std::string &log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("job cut after ([0-9]+) bytes\n"))) return -1;
  return std::stol(m[1]);
}

class Cancel : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(Cancel, AtEachPhase) {
  const Phase &ph = phases()[std::get<0>(GetParam())];
  const int sig = std::get<1>(GetParam());
  const std::string sname = name_of(sig);
  const std::string &input = ph.big ? big_input() : ph.input;
  const std::string received = ph.big ? wire_form_binary(big_input()) : ph.received;
  const std::string name = ph.name;

  TempDir dir;
  FakeServer srv(ph.scripts.empty() ? std::vector<ConnScript>{ConnScript()} : ph.scripts);
  std::unique_ptr<ClosedPort> closed;
  std::unique_ptr<SilentPort> full;
  std::string port = srv.port_str();
  if (name == "ConnectPause" || name == "FilterStage") {
    closed = std::make_unique<ClosedPort>();
    port = closed->port_str();
  } else if (name == "Connecting") {
    full = std::make_unique<SilentPort>();
    port = full->port_str();
  }
  std::vector<std::string> args = {"p1", "job1", "-ld", "lognm=" + dir.file("job.log")};
  if (name == "FilterStage") {
    // A filter that ignores every cancel signal must still not outlive the cancelled job.
    write_file(dir.file("slow.sh"), "#!/bin/sh\ntrap '' TERM INT HUP\necho $$ >filter.pid\nexec sleep 30\n", 0755);
    args.push_back("filter=" + dir.file("slow.sh"));
  }
  args.insert(args.end(), ph.words.begin(), ph.words.end());
  write_file(dir.file("printcap"),
             "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + port + ":" + ph.extra_caps + "\n");

  Child c(bin_path(ph.program), args, input, dir.path(), {}, {}, ph.input_end);
  ASSERT_TRUE(wait_until([&] { return ph.ready(c, srv, read_file(dir.file("job.log"))); }))
      << read_file(dir.file("job.log"));
  const std::string temp = filter_output_file(read_file(dir.file("job.log")));

  pid_t filter = 0;
  if (name == "FilterStage") {
    ASSERT_TRUE(wait_until([&] { return !read_file(dir.file("filter.pid")).empty(); }));
    filter = static_cast<pid_t>(std::stol(read_file(dir.file("filter.pid"))));
  }

  const double sent = now_seconds();
  c.signal(sig);
  if (ph.outcome == Outcome::Finished) {
    // Another cancel: still held, and not logged again.
    ASSERT_TRUE(wait_for_text(dir.file("job.log"), "(cancel=finish)")) << read_file(dir.file("job.log"));
    c.signal(SIGTERM);
  }
  RunResult r = c.wait(60);
  const double took = now_seconds() - sent;
  std::string log = unstamp(read_file(dir.file("job.log")));
  const std::string got = srv.received(0);
  const std::string signal_line = "Received " + sname + " signal";

  EXPECT_LE(took, ph.seconds + 0.5) << log;
  if (!temp.empty()) {
    EXPECT_FALSE(file_exists(temp)) << temp;
  }
  switch (ph.outcome) {
    case Outcome::EndsJob:
      EXPECT_EQ(r.exit_status, 2) << log;
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT FATAL ERROR -  " + signal_line + "\\.\n$"))) << log;
      EXPECT_EQ(log.find("Sending Data"), std::string::npos) << log;
      if (srv.connections() > 0) {
        ASSERT_TRUE(srv.wait_done(1, 5)) << "the connection stays open";
        EXPECT_EQ(srv.received(0), received);
      }
      if (filter > 0) {
        // Gone, or a zombie left for whoever inherited it. A SIGKILL sent just before the job ended
        // may still be on its way: the process gets a moment to take it.
        std::string stat;
        EXPECT_TRUE(wait_until([&] {
          stat = read_file("/proc/" + std::to_string(filter) + "/stat");
          size_t paren = stat.rfind(')');
          return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
        }, 2))
            << "the filter still runs: " << stat;
      }
      break;
    case Outcome::CutEndTaken:
      EXPECT_EQ(r.exit_status, 2) << log;
      ASSERT_TRUE(srv.wait_done(1, 5)) << "the connection stays open";
      EXPECT_EQ(srv.received(0), received);
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT " + signal_line + ": job cut after [0-9]+ bytes\nTT FATAL ERROR -  " +
                                                    signal_line + ": the end of the job reached the server\n$")))
          << log;
      break;
    case Outcome::CutEndLost:
      EXPECT_EQ(r.exit_status, 2) << log;
      if (ph.seconds > 1) {
        EXPECT_GE(took, 10) << "cut before the server was silent for 10 s";
      }
      // A prefix of the stream: what the server read before it stopped; the aborted connection
      // took the rest in its buffers with it.
      EXPECT_TRUE(received.compare(0, got.size(), got) == 0) << got.size() << " bytes received";
      EXPECT_LE(static_cast<long>(got.size()), cut_count(log)) << log;
      EXPECT_LT(cut_count(log), static_cast<long>(received.size())) << log;
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT " + signal_line + ": job cut after [0-9]+ bytes\nTT FATAL ERROR -  " +
                                                    signal_line + ": the end of the job did not reach the server "
                                                    "\\(connection aborted, [0-9]+ bytes not acknowledged\\)\n$")))
          << log;
      break;
    case Outcome::AfterDataLost:
      EXPECT_EQ(r.exit_status, 2) << log;
      EXPECT_TRUE(received.compare(0, got.size(), got) == 0) << got.size() << " bytes received";
      EXPECT_LT(got.size(), received.size());
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT Transfer complete [^\n]*\n(TT Waiting for the server to take "
                                                    "the whole job\n)?TT FATAL ERROR -  " + signal_line +
                                                    " after the data: the end of the job did not reach the server "
                                                    "\\(connection aborted, [0-9]+ bytes not acknowledged\\)\n$")))
          << log;
      break;
    case Outcome::SentUnconfirmed:
      EXPECT_EQ(r.exit_status, 0) << log;
      EXPECT_EQ(got, received);
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT " + signal_line +
                                                    " after the data: every byte was acknowledged; the end of the "
                                                    "job was not confirmed\nTT Remote print complete\n$")))
          << log;
      break;
    case Outcome::EndsCheck:
      EXPECT_EQ(r.exit_status, 0) << log;
      EXPECT_EQ(srv.received(0), received);
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT " + signal_line +
                                                    " during the completion check: check ended, job "
                                                    "sent\nTT Remote print complete\n$")))
          << log;
      break;
    case Outcome::Finished:
      EXPECT_EQ(r.exit_status, 0) << log;
      ASSERT_TRUE(srv.wait_done(1));
      EXPECT_TRUE(srv.received(0) == received)
          << srv.received(0).size() << " bytes received, " << received.size() << " sent";
      EXPECT_EQ(count_of(log, "Received "), 1) << log;
      EXPECT_NE(log.find("\nTT " + signal_line + ": the job goes on while the server takes data (cancel=finish)\n"),
                std::string::npos)
          << log;
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT Remote print complete\n$"))) << log;
      break;
  }
  if (ph.outcome == Outcome::CutEndLost && ph.seconds > 1) {
    EXPECT_NE(log.find("\nTT " + signal_line + ": the job goes on while the server takes data (cancel=finish)\n"),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, Cancel,
                         ::testing::Combine(::testing::Range<size_t>(0, phases().size()),
                                            ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT)),
                         [](const ::testing::TestParamInfo<Cancel::ParamType> &param_info) {
                           return std::string(phases()[std::get<0>(param_info.param)].name) +
                                  std::string(name_of(std::get<1>(param_info.param))).substr(3);
                         });

// Without a kept log: a check ended by a cancel, and a job whose every byte was acknowledged before
// the cancel, dispose of the log like any completed job; a cut job keeps it.
TEST(CancelLog, DisposedOfOnlyWhenTheJobWasSent) {
  struct Case {
    const char *what;
    std::vector<ConnScript> scripts;
    std::string caps;
    std::vector<std::string> words;
    const char *ready;  // a text of the log
    int status;
    bool kept;
  } cases[] = {
      {"completion check", {ConnScript(), ConnScript().reset()}, "tpfd_tc=disable:tpfd_cd=1:", {"retry=-1"},
       "Stability read failed", 0, false},
      {"delivery check", {ConnScript().pause_after(7, 30000)}, "", {"eof=30"}, "Transfer complete", 0, false},
      {"delay trigger", {ConnScript()}, "", {"dd=~"}, "Delay trigger hit", 2, true},
  };
  for (const Case &k : cases) {
    FakeServer srv(k.scripts);
    TempDir dir;
    write_file(dir.file("printcap"), "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":" + k.caps + "\n");
    std::vector<std::string> args = {"p1", "job1", "lognm=" + dir.file("job.log")};
    args.insert(args.end(), k.words.begin(), k.words.end());
    Child c(bin_path("tpfeed_t"), args, "ab~c\n", dir.path());
    ASSERT_TRUE(wait_for_text(dir.file("job.log"), k.ready)) << k.what;
    c.signal(SIGTERM);
    RunResult r = c.wait(20);
    EXPECT_EQ(r.exit_status, k.status) << k.what;
    EXPECT_EQ(file_exists(dir.file("job.log")), k.kept) << k.what;
  }
}

// The job dies with the process that started it: a spooler's filter or backend killed outright
// leaves no tpfeed behind; it gets a cancel and cuts the job (here one whose printer reads no more).
TEST(CancelParent, KilledParentCancelsTheJob) {
  FakeServer srv(ConnScript().pause_after(64 << 10, 30000));
  TempDir dir;
  write_file(dir.file("printcap"), "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n");
  write_file(dir.file("big"), big_input());
  Child parent("/bin/sh", {"-c", "\"$0\" p1 job1 -text -ld lognm=job.log <big & echo $! >job.pid; wait",
                           bin_path("tpfeed_t")},
               "", dir.path());
  ASSERT_TRUE(wait_until([&] { return srv.received(0).size() >= (64u << 10); }));
  const pid_t job = static_cast<pid_t>(std::stol(read_file(dir.file("job.pid"))));
  parent.signal(SIGKILL);
  // Gone, or a zombie left for whoever inherited it.
  EXPECT_TRUE(wait_until([&] {
    const std::string stat = read_file("/proc/" + std::to_string(job) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }, 1.5))
      << "the job outlives its parent";
  parent.wait(10);
  EXPECT_NE(read_file(dir.file("job.log")).find(" Received SIGTERM signal: job cut after "), std::string::npos)
      << read_file(dir.file("job.log"));
}

// The note from a handler that returns: the completed lines first, then the note; a line the main
// flow had half built goes on after it, whole.
TEST_F(LogTest, LineFromASignalKeepsTheHalfBuiltLine) {
  log_printf("done\n");
  log_printf("half");
  write_line_from_signal("note", false);
  log_printf(" line\n");
  EXPECT_EQ(unstamp(log_text()), "done\nTT note\nhalf line\n");
  log_printf("half again");
  write_line_from_signal("last", true);
  log_printf("dropped\n");
  EXPECT_EQ(unstamp(read_file(job_log.path)), "done\nTT note\nhalf line\nTT last\n");
}

}  // namespace
