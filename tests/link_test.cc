// The server connection: socket options, timed waits (link/net), the direct connection
// with its retries and stability wait (in process, against the fake server), the SIGPIPE handler,
// and the connection failures of the real program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "driver/cancel.h"
#include "driver/job_state.h"
#include "link/address.h"
#include "link/direct.h"
#include "link/net.h"
#include "link/retry.h"
#include "log/job_log.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "tests/log_fixture.h"
#include "util/io.h"

namespace {

// The socket has keep-alive on and lingers up to 32767 seconds on close.
void expect_keepalive_and_long_linger(int s) {
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  struct linger lg = {};
  len = sizeof lg;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 32767);
}

// The log tests with the connection to a loopback server. SIGPIPE stays ignored in the test
// process (connect_direct installs the program's handler, which ends the process).
class LinkTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    close_data_socket();
    signal(SIGPIPE, SIG_IGN);
    LogTest::TearDown();
  }
  // A job for the loopback server at port with the command line's words after it.
  void job(int port, const std::vector<std::string> &words = {}) {
    std::vector<std::string> all = {"127.0.0.1", "job1", "-pc", std::to_string(port)};
    all.insert(all.end(), words.begin(), words.end());
    start_job_state(all);
    ASSERT_EQ(resolve_target("127.0.0.1"), kAddressSet);
  }
};

TEST_F(LinkTest, SetOptionsKeepaliveAndLongLinger) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(set_socket_options(s), 0);
  expect_keepalive_and_long_linger(s);
  close(s);
  EXPECT_EQ(log_text(), "");

  // Not a socket: both options fail, both lines are written, and the result is still 0.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(set_socket_options(p[0]), 0);
  EXPECT_EQ(log_text(), "         Can't set keepalive option\n         Can't set socket linger option\n");
  close(p[0]);
  close(p[1]);
}

TEST(NetRead, TimeLimitDataAndEnd) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char buf[16];

  // Silence: -1 with EINTR after the limit.
  double t0 = now_seconds();
  errno = 0;
  EXPECT_EQ(read_within(sv[0], buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_GE(now_seconds() - t0, 0.9);

  // Zero seconds: 0 at once, and nothing is read.
  ASSERT_EQ(write(sv[1], "abcdef", 6), 6);
  EXPECT_EQ(read_within(sv[0], buf, sizeof buf, 0), 0);
  // One read of at most size bytes.
  EXPECT_EQ(read_within(sv[0], buf, 4, 5), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(read_within(sv[0], buf, sizeof buf, 5), 2);

  // The end of the stream: 0 at once.
  close(sv[1]);
  t0 = now_seconds();
  EXPECT_EQ(read_within(sv[0], buf, sizeof buf, 5), 0);
  EXPECT_LT(now_seconds() - t0, 1.0);

  close(sv[0]);

  // A read error comes back with the read's own errno (a directory is ready but cannot be read).
  int d = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  errno = 0;
  EXPECT_EQ(read_within(d, buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EISDIR);
  close(d);
}

TEST(TimedAccept, TimesOutThenAccepts) {
  int s = bound_socket(SOCK_STREAM);
  ASSERT_GE(s, 0);
  ASSERT_EQ(listen(s, 4), 0);

  sockaddr_in peer = {};
  socklen_t plen = sizeof peer;
  double t0 = now_seconds();
  EXPECT_EQ(accept_within(s, reinterpret_cast<sockaddr *>(&peer), &plen, 1), -1);
  EXPECT_GE(now_seconds() - t0, 0.9);

  int c = connect_to("127.0.0.1", local_port(s));
  ASSERT_GE(c, 0);
  plen = sizeof peer;
  int got = accept_within(s, reinterpret_cast<sockaddr *>(&peer), &plen, 5);
  EXPECT_GE(got, 0);
  EXPECT_EQ(plen, sizeof peer);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  if (got >= 0) close(got);
  close(c);
  close(s);
}

TEST_F(LinkTest, NoTcpPortMakesNoSocket) {
  job(0);
  EXPECT_EQ(connect_direct(), -1);
  EXPECT_EQ(server_link.data_socket, -1);
  EXPECT_EQ(server_link.failures, 0);
  EXPECT_TRUE(std::regex_match(log_text(), std::regex("\\d\\d:\\d\\d:\\d\\d FATAL ERROR -  no TCP port specified\n")))
      << log_text();
}

TEST_F(LinkTest, RefusedWithNoRetriesLeft) {
  ClosedPort closed;
  job(closed.port(), {"retry=0"});  // the first counted failure ends the retrying
  double t0 = now_seconds();
  EXPECT_EQ(connect_direct(), -1);
  EXPECT_LT(now_seconds() - t0, 0.9);  // no pause
  EXPECT_EQ(server_link.failures, 1);
  EXPECT_EQ(unstamp(log_text()),
            "TT Connect failed. errno = " + std::to_string(ECONNREFUSED) +
                ".\nTT FATAL ERROR -  can't connect to the printer. retries exhausted\n");
}

TEST_F(LinkTest, ConnectedSocketHasOptions) {
  FakeServer srv;
  job(srv.port(), {"cd=0"});
  ASSERT_EQ(connect_direct(), 0);
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(server_link.failures, 0);

  expect_keepalive_and_long_linger(server_link.data_socket);

  ASSERT_EQ(write_all(server_link.data_socket, "hello", 5), 0);
  close_data_socket();
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "hello");
}

TEST_F(LinkTest, StabilityWaitOutcomes) {
  // A silent server: connected once settings.connect_delay seconds have passed.
  {
    FakeServer srv;
    job(srv.port(), {"cd=1"});
    double t0 = now_seconds();
    ASSERT_EQ(connect_direct(), 0);
    EXPECT_GE(now_seconds() - t0, 0.9);
    close_data_socket();
  }
  // A greeting: connected at once, and the greeting is read and thrown away.
  {
    FakeServer srv(ConnScript().greet("HELLO"));
    job(srv.port(), {"cd=5"});
    double t0 = now_seconds();
    ASSERT_EQ(connect_direct(), 0);
    EXPECT_LT(now_seconds() - t0, 3.0);
    char b;
    EXPECT_EQ(recv(server_link.data_socket, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close_data_socket();
  }
  // A reset: the read fails, the failure is counted, and after a pause of 1 second the second
  // connection (a silent one) is kept.
  EXPECT_EQ(log_text(), "");
  {
    FakeServer srv({ConnScript().reset(), ConnScript()});
    job(srv.port(), {"cd=1", "retry=4"});
    double t0 = now_seconds();
    ASSERT_EQ(connect_direct(), 0);
    double took = now_seconds() - t0;
    EXPECT_GE(took, 1.9);  // 1 second pause, 1 second stability wait
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(server_link.failures, 1);
    EXPECT_EQ(unstamp(log_text()), "TT Stability read failed. errno = " + std::to_string(ECONNRESET) + ".\n");
    close_data_socket();
  }
  // An orderly close at once (a busy server): a failed attempt with its own line, a pause, and
  // the next connection.
  {
    FakeServer srv({ConnScript().close(), ConnScript()});
    job(srv.port(), {"cd=1", "retry=4"});
    double t0 = now_seconds();
    ASSERT_EQ(connect_direct(), 0);
    double took = now_seconds() - t0;
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(server_link.failures, 1);
    EXPECT_NE(unstamp(log_text()).find("TT Server closed the connection during the stability wait.\n"),
              std::string::npos)
        << log_text();
    close_data_socket();
  }
}

// A socket that cannot be made is retried after the same pauses as a refused connect (1 and 2
// seconds here), so retrying without limit cannot spin.
TEST_F(LinkTest, SocketFailuresAreLoggedTwiceAndPaused) {
  job(9, {"retry=2"});  // three attempts
  log_flush();
  int status = in_child([]() -> int {
    struct rlimit rl = {32, 32};
    setrlimit(RLIMIT_NOFILE, &rl);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    double t0 = now_seconds();
    int r = connect_direct();
    log_flush();
    const double took = now_seconds() - t0;
    _exit(r == -1 && server_link.failures == 3 && took > 2.9 && took < 4.5 ? 0 : 3);
  });
  EXPECT_EQ(status, 0);
  std::string e = std::to_string(EMFILE);
  EXPECT_EQ(unstamp(log_text()),
            "TT Socket failed. errno = " + e + ".\nTT FATAL ERROR -  No direct connect tcp socket\n" +
                "TT Socket failed. errno = " + e + ".\nTT FATAL ERROR -  No direct connect tcp socket\n" +
                "TT FATAL ERROR -  tpfeed termination: cannot connect\n");
}

TEST_F(LinkTest, SigpipeLogsAndEndsWithStatusOne) {
  log_printf("before\n");
  log_flush();
  int status = in_child([] {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    close(sv[1]);
    install_sigpipe_handler();
    struct sigaction now = {};
    sigaction(SIGPIPE, nullptr, &now);
    if (!sigismember(&now.sa_mask, SIGPIPE) || !sigismember(&now.sa_mask, SIGTERM)) return 98;
    log_printf("half a line");  // not completed when the signal comes: dropped
    write_all(sv[0], "x", 1);
    return 99;
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(unstamp(read_file(job_log.path)), "before\nTT FATAL ERROR -  circuit apparently dropped\n");
}

// ---- the real program ------------------------------------------------------------------------

TEST(ConnectJob, NoTcpPort) {
  JobRun j = run_job("", {}, "data\n");
  EXPECT_EQ(j.res.exit_status, 1);
  EXPECT_NE(j.log.find(" FATAL ERROR -  no TCP port specified\n"), std::string::npos) << j.log;
  EXPECT_EQ(j.log.find("Connect failed"), std::string::npos);
}

TEST(ConnectJob, RefusedTwoRetriesWithGrowingPauses) {
  ClosedPort closed;
  JobRun j = run_job(closed.port_str(), {"retry=2"}, "data\n");  // two retries: three attempts
  EXPECT_EQ(j.res.exit_status, 1);
  EXPECT_GE(j.res.seconds, 2.8);  // pauses of 1 and 2 seconds
  EXPECT_LT(j.res.seconds, 5.5);
  EXPECT_NE(j.log.find("         Max Retries: 2.\n"), std::string::npos) << j.log;
  std::vector<long> at;
  std::regex line("(\\d+):(\\d+):(\\d+) Connect failed\\. errno = " + std::to_string(ECONNREFUSED) + "\\.");
  std::smatch m;
  for (const auto &l : lines_of(j.log))
    if (std::regex_match(l, m, line)) at.push_back(std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]));
  ASSERT_EQ(at.size(), 3u) << j.log;
  for (size_t i = 1; i < at.size(); ++i) {
    long gap = at[i] - at[i - 1];
    EXPECT_GE(gap, static_cast<long>(i) - 1) << "pause " << i;
    EXPECT_LE(gap, static_cast<long>(i) + 1) << "pause " << i;
  }
  EXPECT_EQ(count_of(j.log, " FATAL ERROR -  can't connect to the printer. retries exhausted\n"), 1) << j.log;
  EXPECT_EQ(j.log.find("Connection Established"), std::string::npos);
}

TEST(ConnectJob, ServerClosingMidTransfer) {
  FakeServer srv(ConnScript().close_after(10000));
  std::string data(3 << 20, 'x');
  JobRun j = run_job(srv.port_str(), {"-text"}, data, /*keep_log=*/false);
  EXPECT_EQ(j.res.exit_status, 1);
  EXPECT_TRUE(j.log_kept);  // a failed job leaves its log behind
  bool dropped = j.log.find(" FATAL ERROR -  circuit apparently dropped\n") != std::string::npos;
  bool failed = j.log.find(" FATAL ERROR -  write failed\n") != std::string::npos;
  // All of the job may fit in the socket buffers before the server's reset comes back: then the
  // delivery check at the end meets it.
  bool reset = j.log.find(" FATAL ERROR -  delivery failed: connection reset by the server\n") != std::string::npos;
  EXPECT_TRUE(dropped || failed || reset) << j.log;
  EXPECT_EQ(j.log.find("Remote print complete"), std::string::npos);
  EXPECT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), std::string(10000, 'x'));
}

}  // namespace
