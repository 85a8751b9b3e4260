// The whole job as the spooler runs it: the real program against a server on 127.0.0.1, checking
// the log's banner and summary, what reaches the server and in what order, log disposal, the
// completion check (SIGTERM at each phase: cancel_test and fault_matrix_test).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

// The printcap entry "p1" for a server on 127.0.0.1 at port, with more fields after it.
std::string printcap_for(int port, const std::string &fields = "") {
  return "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + std::to_string(port) + ":" + fields + "\n";
}

// Runs tpfeed_t in dir for printer p1 with dir/printcap, keeping the log at dir/job.log.
RunResult run_printcap_job(const TempDir &dir, const std::string &printcap, const std::string &input,
                           std::vector<std::string> extra = {}) {
  write_file(dir.file("printcap"), printcap);
  std::vector<std::string> args = {"p1", "job1", "-ld", "lognm=" + dir.file("job.log")};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(bin_path("tpfeed_t"), args, input, dir.path(), 60);
}

TEST(Job, PlainJobLogAndBytesSent) {
  FakeServer srv;
  TempDir dir;
  RunResult r = run(bin_path("tpfeed_t"),
                    {"127.0.0.1", "job1", "-pc", srv.port_str(), "-ld", "lognm=" + dir.file("job.log")}, "a\n",
                    dir.path(), 60);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "a\n\r\f");
  std::string log = read_file(dir.file("job.log"));

  // The banner: program name, revision, the two system words (so two blanks before LING=) and the
  // date without its weekday, ending with the date's own newline.
  std::smatch m;
  std::regex banner(R"(^In (\S+) \(REV=V4\.03a: SYSV SOCK  LING=1\) [A-Z][a-z]{2} [ 0-9][0-9] )"
                    R"([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n)");
  ASSERT_TRUE(std::regex_search(log, m, banner)) << log;
  EXPECT_EQ(m[1].str(), bin_path("tpfeed_t"));
  EXPECT_EQ(unstamp(m.suffix().str()),
            "TCP/IP INTERFACE=SOCKETS\n"
            "\t\t log file renamed to " + dir.file("job.log") + "\n"
            "TT Printer Name is lp=127.0.0.1\n"
            "\t\t Printcap search disabled\n"
            "         Queuing disabled. Connect delay 0.\n"
            "         Log disposal disabled\n"
            "         Data output in text mode\n"
            "         Max Retries: 399.\n"
            "         Connecting to Server: 127.0.0.1, Port: " + srv.port_str() + "\n"
            "TT Connection Established\n"
            "TT Sending Data...\n"
            "TT Transfer complete (4 bytes in 0 seconds)\n"
            "TT Waiting for the server to take the whole job\n"
            "TT Remote print complete\n");
}

TEST(Job, SummaryAndServerLinesFollowTheSettings) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // a run of lines that the log must hold
    std::string sent;  // what the server must receive for the input "a\n"
  } cases[] = {
      {{"retry=0"}, "         Max Retries: 0.\n", "a\n\r\f"},
      {{"retry=-5"}, "         Max Retries: Unlimited\n", "a\n\r\f"},
      {{"retry=7"}, "         Max Retries: 7.\n", "a\n\r\f"},
      {{"cd=1"}, "         Queuing disabled. Connect delay 1.\n", "a\n\r\f"},
      {{"-text"}, "         Data output in binary mode\n", "a\n\x04"},
      {{"phyport=3", "service=LPT1"}, ", Phy_port: 3\n         Service name: LPT1\n", "a\n\r\f"},
  };
  for (const Case &c : cases) {
    FakeServer srv;
    JobRun j = run_job(srv.port_str(), c.words, "a\n");
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(j.res.exit_status, 0);
    EXPECT_NE(j.log.find(c.want), std::string::npos) << j.log;
    EXPECT_NE(j.log.find("\n         Connecting to Server: 127.0.0.1, Port: " + srv.port_str()), std::string::npos);
    ASSERT_TRUE(srv.wait_done(1));
    EXPECT_EQ(srv.received(0), c.sent);
  }
}

// Prefix string, pre-data poll, data, suffix string, post-data poll, all on one connection. A delay
// trigger that the data never holds makes the negative poll interval positive during the data, so
// both polls run.
TEST(Job, ControlStringsAndPollsReachTheServerInOrder) {
  ConnScript script;
  script.poll = "?";
  script.answers = {{{"OK"}}, {{"OK"}}};
  FakeServer srv({script});
  TempDir dir;
  RunResult r = run_printcap_job(
      dir, printcap_for(srv.port(), "tpfd_pcs=[pcs]:tpfd_scs=[scs]:tpfd_ps=?:tpfd_pr=OK:tpfd_pi=-2:tpfd_dd=~:"),
      "a\nb\n");
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.polls_seen(0), 2);
  std::string got = srv.received(0);
  const std::string head = "[pcs]?", tail = "[scs]?";
  ASSERT_GT(got.size(), head.size() + tail.size()) << got;
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  std::string data = got.substr(head.size(), got.size() - head.size() - tail.size());
  EXPECT_EQ(data.substr(0, 6), "a\n\rb\n\r");

  std::string log = unstamp(read_file(dir.file("job.log")));
  std::string want =
      "TT Connection Established\n"
      "TT Sending Prefix control string\n"
      "TT Polling printer\n"
      "TT Sending Data...\n"
      "TT Transfer complete (" + std::to_string(data.size()) + " bytes in 0 seconds)\n"
      "TT Sending suffix control string\n"
      "TT Waiting for the server to take the whole job\n"
      "TT Remote print complete\n";
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST(Job, LogIsRemovedAfterSuccessUnlessKept) {
  {  // removed
    FakeServer srv;
    JobRun j = run_job(srv.port_str(), {}, "a\n", false);
    EXPECT_EQ(j.res.exit_status, 0);
    EXPECT_FALSE(j.log_kept);
  }
  {  // kept by the printcap
    FakeServer srv;
    TempDir dir;
    write_file(dir.file("printcap"), printcap_for(srv.port(), "tpfd_ld=keep:"));
    RunResult r = run(bin_path("tpfeed_t"), {"p1", "job1", "lognm=" + dir.file("job.log")}, "a\n", dir.path(), 60);
    EXPECT_EQ(r.exit_status, 0);
    std::string log = read_file(dir.file("job.log"));
    EXPECT_NE(log.find("         Log disposal disabled\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Remote print complete\n"), std::string::npos);
  }
  {  // a failed job keeps its log even without -ld: no server, one retry
    ClosedPort port;
    JobRun j = run_job(port.port_str(), {"retry=0"}, "a\n", false);
    EXPECT_EQ(j.res.exit_status, 1);
    ASSERT_TRUE(j.log_kept);
    EXPECT_EQ(j.log.find("Log disposal disabled"), std::string::npos);
    EXPECT_NE(j.log.find("FATAL ERROR -  can't connect to the printer. retries exhausted\n"), std::string::npos)
        << j.log;
  }
}

// The completion check makes a second connection, sends nothing on it and holds it a second.
TEST(Job, CompletionCheckConnectsAgainAndSendsNothing) {
  FakeServer srv;
  TempDir dir;
  double start = now_seconds();
  RunResult r = run_printcap_job(dir, printcap_for(srv.port(), "tpfd_tc=disable:"), "a\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_GE(now_seconds() - start, 1.0);
  ASSERT_TRUE(srv.wait_done(2));
  EXPECT_EQ(srv.connections(), 2);
  EXPECT_EQ(srv.received(0), "a\n\r\f");
  EXPECT_EQ(srv.received(1), "");
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_NE(log.find("         Verification of completed transfer requested\n         Max Retries: 399.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TT Transfer complete (4 bytes in 0 seconds)\n"
                     "TT Waiting for the server to take the whole job\n"
                     "TT Attempting completion check connection\n"
                     "TT Remote print complete\n"),
            std::string::npos)
      << log;
}

// A completion check that cannot connect is logged and the job still ends with status 0, after a
// few attempts: the command line's retry= when it gives a count, else three (neither the job's
// default budget of hours, nor the printcap's count, nor "no limit").
TEST(Job, FailedCompletionCheckIsBoundedAndStillEndsWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string caps;
    int attempts;
  };
  const Case cases[] = {
      {{}, "", 3}, {{"retry=0"}, "", 1}, {{"retry=1"}, "", 2}, {{"retry=-1"}, "", 3}, {{}, "tpfd_retry=50:", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words) + " " + c.caps);
    // One connection only: the port is closed as soon as it is accepted, and only then is the poll
    // string "?" answered, so the job cannot reach its completion check before the port is closed.
    FakeServer srv(ConnScript().last_connection().on_poll("?").answer({{"OK"}}));
    TempDir dir;
    // The post-data poll holds the job until the server has stopped listening.
    RunResult r = run_printcap_job(
        dir, printcap_for(srv.port(), "tpfd_tc=disable:tpfd_ps=?:tpfd_pr=OK:tpfd_pi=2:" + c.caps), "a\n", c.words);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_LT(r.seconds, 20);
    std::string log = unstamp(read_file(dir.file("job.log")));
    std::string tries;
    for (int i = 0; i < c.attempts; ++i) tries += "TT Connect failed\\. errno = [0-9]+\\.\n";
    EXPECT_TRUE(std::regex_search(log, std::regex("TT Attempting completion check connection\n" + tries +
                                                  "TT FATAL ERROR -  can't connect to the printer\\. retries exhausted\n"
                                                  "TT Remote print complete\n$")))
        << log;
    EXPECT_TRUE(file_exists(dir.file("job.log")));
  }
}

// The shipped print-server emulator in place of the test's server: it writes the port it took,
// answers the poll, records the connection in a file of its own and stops after one connection.
TEST(Job, ThroughThePrintServerEmulator) {
  TempDir dir;
  Child emu(bin_path("tpfemu"), {"-p", "0", "-w", dir.file("port"), "-d", dir.path(), "-P", "?", "-R", "OK", "-n", "1",
                                 "-t", "30"},
            "", dir.path());
  ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("port")); }, 10));
  std::string port = read_file(dir.file("port"));
  ASSERT_FALSE(port.empty());
  port.pop_back();  // the newline
  RunResult r = run(bin_path("tpfeed_t"),
                    {"127.0.0.1", "job1", "-pc", port, "-ld", "lognm=" + dir.file("job.log"), "ps=?", "pr=OK", "pi=-3"},
                    "a\n", dir.path(), 60);
  EXPECT_EQ(r.exit_status, 0);
  RunResult e = emu.wait(20);
  EXPECT_EQ(e.exit_status, 0);
  EXPECT_EQ(read_file(dir.file("conn-1.bin")), "?a\n\r\f");
  EXPECT_TRUE(std::regex_search(e.out, std::regex("^tpfemu: listening on 127\\.0\\.0\\.1 port " + port + "\n"
                                                  "tpfemu: connection 1 from 127\\.0\\.0\\.1:[0-9]+: 5 bytes received "
                                                  "in [0-9.]+ s, 1 poll answered, saved in " +
                                                  dir.file("conn-1.bin") + "\n$")))
      << e.out;
}

}  // namespace
