// Cancelling a job with SIGTERM, SIGINT or SIGHUP at each phase, run as the real program against
// the scripted server: before the first data byte the job ends by the cancel path (status 2, the
// connection closed, temporary files gone); from the first data byte on the cancel is held off and
// logged once; during the completion check it ends the check and the job ends with status 0.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log/job_log.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "tests/log_fixture.h"

namespace {

enum class Outcome { EndsJob, HeldOff, EndsCheck };

// True once the job is in a phase. job: its process id; log: its log so far.
using Ready = std::function<bool(pid_t job, const FakeServer &srv, const std::string &log)>;

// Where the job is when the signal comes, and what the server must then have got.
struct Phase {
  const char *name;
  std::vector<ConnScript> scripts;  // the server's scripts (empty: a port of the test's own)
  std::string extra_caps;           // more capabilities of the printcap entry
  std::vector<std::string> words;   // more words on the command line
  std::string input;
  Ready ready;  // true once the job is in the phase
  Outcome outcome;
  std::string received;  // what connection 0 holds at the end (for EndsJob: all it ever got)
  bool big = false;      // input is big_input() and received its whole stream, in place of the two above
};

// The phase begins when the job's log has text in it.
Ready logged(const char *text) {
  return [text](pid_t, const FakeServer &, const std::string &log) { return log.find(text) != std::string::npos; };
}
// The phase begins when the server has seen a poll string on the first connection.
bool polled(pid_t, const FakeServer &srv, const std::string &) { return srv.polls_seen(0) >= 1; }

// A job that outlasts the socket buffers, made only by the one phase that sends it (the phases are
// listed when the test program starts, once for every test).
const std::string &big_input() {
  static const std::string big = random_bytes(16 << 20, 17);
  return big;
}

const std::vector<Phase> &phases() {
  static const std::vector<Phase> all = {
      {"ConnectPause", {}, "", {"retry=-1"}, "a\n", logged("Connect failed"), Outcome::EndsJob, ""},
      {"Connecting", {}, "", {"retry=-1"}, "a\n",
       [](pid_t job, const FakeServer &, const std::string &log) {
         return log.find("Connecting to Server") != std::string::npos && blocked_syscall(job) == SYS_ppoll;
       },
       Outcome::EndsJob, ""},
      {"FilterStage", {}, "", {}, "a\n", logged("Filter: "), Outcome::EndsJob, ""},
      {"StabilityWait", {ConnScript()}, "tpfd_cd=30:", {}, "a\n",
       [](pid_t job, const FakeServer &srv, const std::string &) {
         return srv.connections() >= 1 && blocked_syscall(job) == SYS_ppoll;
       },
       Outcome::EndsJob, ""},
      {"PreDataPoll", {ConnScript().on_poll("?").silence()}, "tpfd_pcs=PFX:", {"ps=?", "pr=OK", "pi=-30"}, "a\n",
       polled, Outcome::EndsJob, "PFX?"},
      {"Transfer", {ConnScript().pause_after(64 << 10, 2500)}, "", {"-text"}, "",
       [](pid_t, const FakeServer &srv, const std::string &) { return srv.received(0).size() >= (64u << 10); },
       Outcome::HeldOff, "", true},
      {"TriggerPoll", {ConnScript().on_poll("?").answer({{"OK", 1500}})}, "", {"ps=?", "pr=OK", "pt=^", "pi=30"},
       "abc^def\n", polled, Outcome::HeldOff, "abc?def\n\r\f"},
      {"PostDataPoll", {ConnScript().on_poll("?").answer({{"OK", 1500}})}, "", {"ps=?", "pr=OK", "pi=30"}, "a\n",
       polled, Outcome::HeldOff, "a\n\r\f?"},
      // The check's connections are reset at once, so it waits out a pause after each.
      {"CompletionCheck", {ConnScript(), ConnScript().reset()}, "tpfd_tc=disable:tpfd_cd=1:", {"retry=-1"}, "a\n",
       [](pid_t, const FakeServer &, const std::string &log) {
         return log.find("Attempting completion check connection\n") != std::string::npos &&
                log.find("Stability read failed") != std::string::npos;
       },
       Outcome::EndsCheck, "a\n\r\f"},
  };
  return all;
}

const char *name_of(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM"; }

class Cancel : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(Cancel, AtEachPhase) {
  const Phase &ph = phases()[std::get<0>(GetParam())];
  const int sig = std::get<1>(GetParam());
  const std::string sname = name_of(sig);
  const std::string &input = ph.big ? big_input() : ph.input;
  const std::string received = ph.big ? wire_form_binary(big_input()) : ph.received;

  TempDir dir;
  FakeServer srv(ph.scripts.empty() ? std::vector<ConnScript>{ConnScript()} : ph.scripts);
  std::unique_ptr<ClosedPort> closed;
  std::unique_ptr<SilentPort> full;
  std::string port = srv.port_str();
  if (std::string(ph.name) == "ConnectPause" || std::string(ph.name) == "FilterStage") {
    closed = std::make_unique<ClosedPort>();
    port = closed->port_str();
  } else if (std::string(ph.name) == "Connecting") {
    full = std::make_unique<SilentPort>();
    port = full->port_str();
  }
  std::vector<std::string> args = {"p1", "job1", "-ld", "lognm=" + dir.file("job.log")};
  if (std::string(ph.name) == "FilterStage") {
    // A filter that ignores every cancel signal must still not outlive the cancelled job.
    write_file(dir.file("slow.sh"), "#!/bin/sh\ntrap '' TERM INT HUP\necho $$ >filter.pid\nexec sleep 30\n", 0755);
    args.push_back("filter=" + dir.file("slow.sh"));
  }
  args.insert(args.end(), ph.words.begin(), ph.words.end());
  write_file(dir.file("printcap"),
             "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + port + ":" + ph.extra_caps + "\n");

  Child c(bin_path("tpfeed_t"), args, input, dir.path());
  ASSERT_TRUE(wait_until([&] { return ph.ready(c.pid(), srv, read_file(dir.file("job.log"))); }))
      << read_file(dir.file("job.log"));
  const std::string temp = filter_output_file(read_file(dir.file("job.log")));

  pid_t filter = 0;
  if (std::string(ph.name) == "FilterStage") {
    ASSERT_TRUE(wait_until([&] { return !read_file(dir.file("filter.pid")).empty(); }));
    filter = static_cast<pid_t>(std::stol(read_file(dir.file("filter.pid"))));
  }

  const double sent = now_seconds();
  c.signal(sig);
  if (ph.outcome == Outcome::HeldOff) {
    // Another cancel: still held off, and not logged again.
    ASSERT_TRUE(wait_for_text(dir.file("job.log"), "cancel held off")) << read_file(dir.file("job.log"));
    c.signal(SIGTERM);
  }
  RunResult r = c.wait(60);
  std::string log = unstamp(read_file(dir.file("job.log")));

  switch (ph.outcome) {
    case Outcome::EndsJob:
      EXPECT_EQ(r.exit_status, 2) << log;
      EXPECT_LT(now_seconds() - sent, 3);
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT FATAL ERROR -  Received " + sname + " signal\\.\n$"))) << log;
      EXPECT_EQ(log.find("Sending Data"), std::string::npos) << log;
      if (srv.connections() > 0) {
        ASSERT_TRUE(srv.wait_done(1, 5)) << "the connection stays open";
        EXPECT_EQ(srv.received(0), received);
      }
      if (!temp.empty()) {
        EXPECT_FALSE(file_exists(temp)) << temp;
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
    case Outcome::HeldOff:
      EXPECT_EQ(r.exit_status, 0) << log;
      ASSERT_TRUE(srv.wait_done(1));
      EXPECT_TRUE(srv.received(0) == received)
          << srv.received(0).size() << " bytes received, " << received.size() << " sent";
      EXPECT_EQ(srv.polls_seen(0), ph.scripts[0].poll.empty() ? 0 : 1);
      EXPECT_EQ(count_of(log, "cancel held off"), 1) << log;
      EXPECT_NE(log.find("\nTT Received " + sname + " signal after the data started: cancel held off\n"),
                std::string::npos)
          << log;
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT Remote print complete\n$"))) << log;
      break;
    case Outcome::EndsCheck:
      EXPECT_EQ(r.exit_status, 0) << log;
      EXPECT_LT(now_seconds() - sent, 3);
      EXPECT_EQ(srv.received(0), received);
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT Received " + sname +
                                                    " signal during the completion check: check ended, job "
                                                    "sent\nTT Remote print complete\n$")))
          << log;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, Cancel,
                         ::testing::Combine(::testing::Range<size_t>(0, phases().size()),
                                            ::testing::Values(SIGTERM, SIGINT, SIGHUP)),
                         [](const ::testing::TestParamInfo<Cancel::ParamType> &param_info) {
                           return std::string(phases()[std::get<0>(param_info.param)].name) +
                                  std::string(name_of(std::get<1>(param_info.param))).substr(3);
                         });

// Without a kept log, a check ended by a cancel disposes of the log like any completed job.
TEST(CancelCheck, LogIsDisposedOf) {
  FakeServer srv({ConnScript(), ConnScript().reset()});
  TempDir dir;
  write_file(dir.file("printcap"), "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                                       ":tpfd_tc=disable:tpfd_cd=1:\n");
  Child c(bin_path("tpfeed_t"), {"p1", "job1", "lognm=" + dir.file("job.log"), "retry=-1"}, "a\n", dir.path());
  ASSERT_TRUE(wait_for_text(dir.file("job.log"), "Stability read failed"));
  c.signal(SIGTERM);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(file_exists(dir.file("job.log")));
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
