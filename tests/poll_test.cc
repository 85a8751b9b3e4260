// Printer polling: the response window and the poll's outcomes in process over a socket pair, then
// the polls of the real program against the fake server (before the data and at a trigger).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/job_state.h"
#include "driver/poll.h"
#include "link/net.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "tests/log_fixture.h"

namespace {

// The data connection is one end of a socket pair; the test plays the printer on the other end.
class PollTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    close_data_socket();
    if (sv_[1] >= 0) close(sv_[1]);
    LogTest::TearDown();
  }
  // The job's command line (after the printer and job words), and the socket pair's end as its
  // connection.
  void job(const std::vector<std::string> &words) {
    std::vector<std::string> all = {"printer", "job1"};
    all.insert(all.end(), words.begin(), words.end());
    start_job_state(all);
    use_data_socket(sv_[0]);
  }
  void printer_says(const std::string &s) {
    ASSERT_EQ(write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What the program sent, without waiting.
  std::string printer_got() {
    char buf[256];
    ssize_t n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int sv_[2] = {-1, -1};
};

TEST_F(PollTest, WindowSlidesAndSurvivesASilence) {
  job({"pr=OK"});
  EXPECT_EQ(start_poll_window(), 2);
  printer_says("XO");
  double t0 = now_seconds();
  EXPECT_EQ(poll_check(1), 0);  // X dropped, O kept, then a second of silence
  EXPECT_GE(now_seconds() - t0, 0.9);
  EXPECT_EQ(poll_window.count, 1);
  EXPECT_EQ(poll_window.bytes[0], 'O');
  printer_says("K");
  EXPECT_EQ(poll_check(1), 1);

  // A NUL byte just before the response.
  start_poll_window();
  printer_says(std::string("\0OK", 3));
  EXPECT_EQ(poll_check(1), 1);

  // The end of the connection is a read failure, not a silence.
  start_poll_window();
  shutdown(sv_[1], SHUT_WR);
  t0 = now_seconds();
  EXPECT_EQ(poll_check(5), -1);
  EXPECT_LT(now_seconds() - t0, 1.0);
  EXPECT_EQ(log_text(), "");
}

TEST_F(PollTest, NoResponseMeansNoDrainAndNoWait) {
  job({"ps=?"});
  printer_says("pending");
  double t0 = now_seconds();
  EXPECT_EQ(poll_printer(5), 0);
  EXPECT_LT(now_seconds() - t0, 0.5);
  EXPECT_EQ(printer_got(), "?");
  char buf[16];
  EXPECT_EQ(recv(server_link.data_socket, buf, sizeof buf, MSG_DONTWAIT), 7);  // still there: nothing was read
}

TEST_F(PollTest, EmptyPollStringSendsNothing) {
  job({"pr=OK"});
  printer_says("OK");
  EXPECT_EQ(poll_printer(5), 0);  // after the drain
  EXPECT_EQ(printer_got(), "");
  char buf[16];
  EXPECT_EQ(recv(server_link.data_socket, buf, sizeof buf, MSG_DONTWAIT), -1);  // drained
  EXPECT_EQ(log_text(), "");
}

// The connection failing or ending during a poll fails it for good, whatever retries are left, and
// the failure is not counted as one more attempt.
TEST_F(PollTest, FailedWriteEndsThePollForGood) {
  job({"ps=?", "pr=OK", "retry=-1"});
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(poll_printer(5), -1);
  EXPECT_EQ(server_link.failures, 0);
  EXPECT_EQ(unstamp(log_text()), "TT FATAL ERROR -  poll failed\n");
}

TEST_F(PollTest, EndOfStreamDuringTheWaitEndsThePollForGood) {
  job({"ps=?", "pr=OK", "retry=-1"});  // retries without limit do not keep the poll going
  shutdown(sv_[1], SHUT_WR);  // the printer ends its side: reads see the end, writes still go
  double t0 = now_seconds();
  EXPECT_EQ(poll_printer(30), -1);
  EXPECT_LT(now_seconds() - t0, 2.0);  // at once, not after the 30 s limit
  EXPECT_EQ(server_link.failures, 0);
  EXPECT_EQ(unstamp(log_text()), "TT FATAL ERROR -  poll failed\n");
  EXPECT_EQ(printer_got(), "?");  // sent once, not repeated
}

// ---- the real program: a poll before the data ---------------------------------------------------

struct PollCase {
  const char *name;
  ConnScript script;
  std::string interval;  // the pre-data poll's pi= value
  int polls;             // poll strings the server should see before the data
};

void PrintTo(const PollCase &c, std::ostream *os) { *os << c.name; }

class PrePoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(PrePoll, ResponseRecognised) {
  const PollCase &c = GetParam();
  FakeServer srv(c.script);
  JobRun j = run_job(srv.port_str(), {"pi=" + c.interval, "ps=?", "pr=OK"}, "data");
  ASSERT_EQ(j.res.exit_status, 0) << j.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), std::string(static_cast<size_t>(c.polls), '?') + "data\f");
  EXPECT_EQ(srv.polls_seen(0), c.polls);
  EXPECT_NE(unstamp(j.log).find("TT Polling printer\nTT Sending Data...\n"), std::string::npos) << j.log;
}

INSTANTIATE_TEST_SUITE_P(
    Printer, PrePoll,
    ::testing::Values(
        PollCase{"AtOnce", ConnScript().on_poll("?").answer({{"OK"}}), "-2", 1},
        PollCase{"AfterJunkSplitOverTwoReads", ConnScript().on_poll("?").answer({{"XO"}, {"K", 400}}), "-2", 1},
        PollCase{"AfterANul", ConnScript().on_poll("?").answer({{std::string("\0OK", 3)}}), "-2", 1},
        PollCase{"RepeatedAfterSilence", ConnScript().on_poll("?").silence().answer({{"OK"}}), "-1", 2},
        PollCase{"SecondHalfAfterARepeat", ConnScript().on_poll("?").answer({{"O"}}).answer({{"K"}}), "-1", 2},
        // Pending bytes that hold the response are drained, so the first poll goes unanswered.
        PollCase{"PendingBytesDrained", ConnScript().greet("OK").on_poll("?").silence().answer({{"OK"}}), "-1", 2}),
    [](const ::testing::TestParamInfo<PollCase> &param_info) { return std::string(param_info.param.name); });

TEST(PollJob, NoResponseConfigured) {
  FakeServer srv(ConnScript().greet("junk").on_poll("?"));
  double t0 = now_seconds();
  JobRun j = run_job(srv.port_str(), {"pi=-5", "ps=?"}, "data");
  EXPECT_LT(now_seconds() - t0, 1.0);  // no drain, no wait
  ASSERT_EQ(j.res.exit_status, 0) << j.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "?data\f");
}

TEST(PollJob, ConnectionEndsDuringTheWaitEndsTheJob) {
  // The server goes away after the poll string: the poll fails at once instead of waiting or
  // spinning, although retries are left, and no data goes into the ended connection.
  FakeServer srv(ConnScript().on_poll("?").close_after(1));
  JobRun j = run_job(srv.port_str(), {"pi=-30", "ps=?", "pr=OK", "retry=5"}, "data");
  EXPECT_FALSE(j.res.timed_out);
  EXPECT_LT(j.res.seconds, 10.0);
  EXPECT_EQ(j.res.exit_status, 1);
  std::string log = unstamp(j.log);
  EXPECT_NE(log.find("TT Polling printer\nTT FATAL ERROR -  poll failed\nTT FATAL ERROR -  printer poll failed\n"),
            std::string::npos)
      << j.log;
  EXPECT_EQ(log.find("Sending Data"), std::string::npos) << j.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "?");
}

// After the data: the post-data poll finds the connection ended, and the job does not count as
// printed.
TEST(PollJob, ConnectionEndsDuringThePostDataPoll) {
  FakeServer srv(ConnScript().on_poll("?").close_after(6));
  JobRun j = run_job(srv.port_str(), {"pi=30", "ps=?", "pr=OK"}, "data");
  EXPECT_LT(j.res.seconds, 10.0);
  EXPECT_EQ(j.res.exit_status, 1);
  std::string log = unstamp(j.log);
  EXPECT_NE(log.find("TT Transfer complete (5 bytes in 0 seconds)\nTT FATAL ERROR -  poll failed\n"
                     "TT FATAL ERROR -  printer poll failed\n"),
            std::string::npos)
      << j.log;
  EXPECT_EQ(log.find("Remote print complete"), std::string::npos) << j.log;
}

TEST(PollJob, TriggerPollFailureEndsTheJob) {
  // The first connection is reset during the stability wait (one failure counted, one retry
  // left); on the second the poll at the trigger finds the connection ended: that ends the job,
  // with a retry still left.
  FakeServer srv({ConnScript().reset(), ConnScript().on_poll("?").close_after(3)});
  JobRun j = run_job(srv.port_str(), {"cd=1", "retry=2", "pt=#", "ps=?", "pr=OK"}, "ab#cd", false);
  EXPECT_EQ(j.res.exit_status, 1);
  EXPECT_TRUE(j.log_kept);
  std::string log = unstamp(j.log);
  EXPECT_NE(log.find("TT Stability read failed. errno = " + std::to_string(ECONNRESET) + ".\n"), std::string::npos)
      << j.log;
  EXPECT_NE(
      log.find("TT Polling printer @ offset 2\nTT FATAL ERROR -  poll failed\nTT FATAL ERROR -  printer poll failed\n"),
      std::string::npos)
      << j.log;
  EXPECT_EQ(log.find("Transfer complete"), std::string::npos);
  ASSERT_TRUE(srv.wait_done(2));
  EXPECT_EQ(srv.received(1), "ab?");
}

}  // namespace
