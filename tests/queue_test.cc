// Queued mode: the local port, the queue request and its answers, the datagram receive, and whole
// queued jobs of tpfeed_queued against a fake queue server.
//
// Each fake server takes UDP port 2049 on a loopback address of its own, so that tests run side by
// side; the program is pointed at that address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/job_state.h"
#include "link/address.h"
#include "link/net.h"
#include "link/queued.h"
#include "tests/fake_queue_server.h"
#include "tests/log_fixture.h"
#include "tests/loopback.h"

namespace {


// A UDP socket bound to ip on a port the system picks.
int udp_socket_at(const char *ip) {
  int fd = bound_socket(SOCK_DGRAM, ip);
  if (fd < 0) ADD_FAILURE() << "udp socket " << ip;
  return fd;
}

void send_dg(int from, int to, const std::string &dg) {
  sockaddr_in a = local_address(to);
  ASSERT_EQ(sendto(from, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
            static_cast<ssize_t>(dg.size()));
}

// True when nothing holds port on any local address.
bool tcp_port_free(int port) {
  int fd = bound_socket(SOCK_STREAM, "0.0.0.0", port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The local ports of every TCP socket of this network namespace, in any state.
std::set<int> tcp_ports_in_use() {
  std::set<int> ports;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;  // "0100007F:0834"
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos) ports.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

class QueueUnitTest : public LogTest {
 protected:
  void TearDown() override {
    if (server_link.listen_socket >= 0) close(server_link.listen_socket);
    close_datagram_socket();
    LogTest::TearDown();
  }
  std::string log() { return unstamp(log_text()); }
  // A job from the command line "tpfeed words..." for the server at address.
  void job(const std::string &address, const std::vector<std::string> &words) {
    std::vector<std::string> all = {address};
    all.insert(all.end(), words.begin(), words.end());
    start_job_state(all);
    ASSERT_EQ(resolve_target(address.c_str()), kAddressSet);
  }
};

TEST_F(QueueUnitTest, LocalPortFromTheProcessIdThenTheNextFreeOne) {
  const int first = getpid() % 1000 + 2048;
  if (!tcp_port_free(first)) GTEST_SKIP() << "port " << first << " is taken by someone else";

  ASSERT_EQ(tcp_open(), 0);
  EXPECT_EQ(ntohs(queue_link.listen_address.sin_port), first);
  EXPECT_EQ(queue_link.listen_address.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(local_address(server_link.listen_socket).sin_port), first);
  EXPECT_NE(log().find("TT local tcp port = " + std::to_string(first) + "\n"), std::string::npos);

  // With that port taken (server_link.listen_socket still holds it), the next free port is bound.
  int held = server_link.listen_socket;
  ASSERT_EQ(tcp_open(), 0);
  int second = ntohs(queue_link.listen_address.sin_port);
  EXPECT_GT(second, first);
  EXPECT_EQ(ntohs(local_address(server_link.listen_socket).sin_port), second);
  close(held);
}

TEST_F(QueueUnitTest, RequestCarriesHostJobServiceAndPorts) {
  FakeQueueServer srv({.replies = {Reply::block(0x40, 0)}, .back = Back::kNone});
  job(srv.address(), {"job=#", "-pc", "9100", "service=LPT1", "phyport=3"});
  ASSERT_EQ(tcp_open(), 0);
  const int local = ntohs(queue_link.listen_address.sin_port);

  ASSERT_EQ(queue_print_job(settings.job_id), 0);
  EXPECT_GE(server_link.datagram_socket, 0);  // stays open for the status blocks
  EXPECT_EQ(server_link.failures, 0);

  char host[256] = "";
  gethostname(host, sizeof host);
  std::string h = std::string(host).substr(0, 16);
  std::string job = "job=" + std::to_string(getpid());
  std::string want(62, '\0');
  want[2] = static_cast<char>(h.size());
  want.replace(3, h.size(), h);
  want[20] = static_cast<char>(job.size());
  want.replace(21, job.size(), job);
  want[38] = 4;
  want.replace(39, 4, "LPT1");
  want[56] = static_cast<char>(local >> 8);
  want[57] = static_cast<char>(local & 0xFF);
  want[59] = 3;
  want[60] = static_cast<char>(9100 >> 8);
  want[61] = static_cast<char>(9100 & 0xFF);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(dump_of(srv.requests()[0]), dump_of(want));

  std::string got = log();
  size_t id_line = got.find("TT Job request id = " + job + "\n");
  EXPECT_NE(id_line, std::string::npos) << got;
  EXPECT_NE(got.find("TT Job queued successfully\n", id_line), std::string::npos) << got;
}

TEST_F(QueueUnitTest, AnswersToARequest) {
  struct Case {
    const char *what;
    std::vector<Reply> replies;
    int max_connects;
    int result;
    size_t requests;
    int counted;       // failures counted
    std::string tail;  // the end of the log
  } cases[] = {
      {"not final, then queued", {Reply::block(0x00, 5), Reply::block(0x40, 0)}, 400, 0, 2, 1,
       "TT Rpt Type: 0, Reject Reason: 5\nTT server queue full\nTT Job queued successfully\n"},
      {"final reason", {Reply::block(0x80, 12)}, 400, -1, 1, 1,
       "TT Rpt Type: 80, Reject Reason: c\nTT FATAL ERROR -  job removed by operator\n"
       "TT FATAL ERROR -  unable to queue job\n"},
      {"reason 64 counts as queued", {Reply::block(0x80, 64)}, 400, 0, 1, 0,
       "TT Rpt Type: 80, Reject Reason: 40\nTT Job queued successfully\n"},
      {"retries exhausted", {Reply::block(0x00, 2)}, 2, -1, 2, 2,
       "TT server shutdown in progress\nTT FATAL ERROR -  unable to queue job\n"},
  };
  for (const Case &c : cases) {
    FakeQueueServer srv({.replies = c.replies, .back = Back::kNone});
    job(srv.address(), {"job7", "retry=" + std::to_string(c.max_connects - 1)});
    size_t before = log().size();
    EXPECT_EQ(queue_print_job("job7"), c.result) << c.what;
    EXPECT_EQ(srv.requests().size(), c.requests) << c.what;
    for (const std::string &r : srv.requests()) EXPECT_EQ(r, srv.requests()[0]) << c.what << ": the same request";
    EXPECT_EQ(server_link.failures, c.counted) << c.what;
    std::string added = log().substr(before);
    ASSERT_GE(added.size(), c.tail.size()) << c.what;
    EXPECT_EQ(added.substr(added.size() - c.tail.size()), c.tail) << c.what;
    close_datagram_socket();
  }
}

TEST_F(QueueUnitTest, ReceiveTakesOnlyTheServersDatagrams) {
  job("127.0.0.251", {"job1"});
  int me = udp_socket_at("127.0.0.1");
  int server = udp_socket_at("127.0.0.251");
  int stranger = udp_socket_at(kStrangerAddress);
  unsigned char buf[70];

  // A stranger's datagram before the server's: skipped, and not written into the buffer.
  send_dg(stranger, me, std::string(70, 'S'));
  send_dg(server, me, "answer");
  std::memset(buf, '.', sizeof buf);
  ASSERT_EQ(receive_datagram(me, buf, sizeof buf, 2), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 8), "answer..");
  EXPECT_EQ(queue_link.datagram_sender.sin_addr.s_addr, settings.server_address);

  // Only a stranger's datagram: the wait goes on to its time limit.
  send_dg(stranger, me, "stranger");
  double start = now_seconds();
  errno = 0;
  EXPECT_EQ(receive_datagram(me, buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_GE(now_seconds() - start, 0.9);
  EXPECT_EQ(buf[0], 'a');

  // An empty datagram answers nothing: the wait goes on and takes the datagram after it. With
  // nothing after it the wait runs to its limit. A long one is cut to the buffer.
  send_dg(server, me, "");
  send_dg(server, me, "after");
  EXPECT_EQ(receive_datagram(me, buf, sizeof buf, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), 5), "after");
  send_dg(server, me, "");
  errno = 0;
  start = now_seconds();
  EXPECT_EQ(receive_datagram(me, buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_GE(now_seconds() - start, 0.9);
  send_dg(server, me, std::string(100, 'L'));
  EXPECT_EQ(receive_datagram(me, buf, sizeof buf, 2), 70);

  // A short answer leaves the rest of the status block zero, whatever the one before held.
  use_datagram_socket(me);
  send_dg(server, me, std::string(70, '\xFF'));
  ASSERT_EQ(process_server_response(), 0xFF);
  ASSERT_EQ(queue_link.status_block[69], 0xFF);
  const size_t before = log().size();
  std::string shorter(62, '\0');
  shorter[61] = 7;
  send_dg(server, me, shorter);
  EXPECT_EQ(process_server_response(), 7);
  EXPECT_EQ(std::vector<int>(queue_link.status_block + 60, queue_link.status_block + 70),
            std::vector<int>({0, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log().substr(before), "TT Rpt Type: 0, Reject Reason: 7\n");  // verbose is off: no dumps
  close(server);
  close(stranger);
}

// ---- whole queued jobs -------------------------------------------------------------------------

const char kInput[] = "hello\nworld\n";
const char kSent[] = "hello\n\rworld\n\r\f";  // text mode: LF CR line ends, form feed at the end

// One second of the queue protocol's waits in tpfeed_queued (a test variant with faster waits).
constexpr double kQueueSecond = TPFEED_TEST_QUEUE_MS_PER_SECOND / 1000.0;

// Runs tpfeed_queued against the server at address (-pc) with the log kept in dir.
JobRun queued_job(const TempDir &dir, const std::string &address, std::vector<std::string> extra = {},
                  const std::string &port = "9100", int timeout_s = 60) {
  std::vector<std::string> args = {address, "job=#", "-pc", port, "service=LPT1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_queued(dir, args, kInput, timeout_s);
}

// The job ended with status 0, and the server got the whole job on its connection back.
::testing::AssertionResult delivered_back(const JobRun &j, FakeQueueServer &srv) {
  if (j.res.exit_status != 0) return ::testing::AssertionFailure() << "exit status " << j.res.exit_status << "\n" << j.log;
  if (!srv.wait_back_done(10)) return ::testing::AssertionFailure() << srv.trouble();
  if (srv.back_data() != kSent) return ::testing::AssertionFailure() << "the server got " << srv.back_data().size() << " bytes";
  return ::testing::AssertionSuccess();
}

int request_port(const std::string &req) {
  return (static_cast<unsigned char>(req[56]) << 8) | static_cast<unsigned char>(req[57]);
}

TEST(QueuedJob, QueuedThenConnectedBackAndDelivered) {
  TempDir dir;
  FakeQueueServer srv({});
  const std::set<int> busy_before = tcp_ports_in_use();
  JobRun j = queued_job(dir, srv.address());
  EXPECT_TRUE(delivered_back(j, srv));

  ASSERT_EQ(srv.requests().size(), 1u);
  const std::string req = srv.requests()[0];
  std::string job = "job=" + std::to_string(j.pid);
  EXPECT_EQ(req.substr(20, 18), static_cast<char>(job.size()) + job + std::string(17 - job.size(), '\0'));
  EXPECT_EQ(req.substr(38, 6), std::string("\x04LPT1\0", 6));
  // The port the process id names, when it was free; a connection of an earlier job may still
  // have held it (in its closing wait), and then a later one is taken.
  const int first = j.pid % 1000 + 2048;
  if (busy_before.count(first) == 0) {
    EXPECT_EQ(request_port(req), first) << "when that port was free";
  } else {
    EXPECT_GT(request_port(req), first) << "port " << first << " was taken: the next free one";
  }
  size_t at = j.log.find("TT local tcp port = " + std::to_string(request_port(req)) + "\n");
  EXPECT_NE(at, std::string::npos) << j.log;
  for (const char *line : {"TT Job request id = ", "TT Job queued successfully\n", "TT Connection Established\n",
                           "TT Remote print complete\n"}) {
    at = j.log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << j.log;
  }
}

TEST(QueuedJob, OnlyTheServerMayConnectBack) {
  TempDir dir;
  FakeQueueServer srv({.back = Back::kStrangerThenServer});
  JobRun j = queued_job(dir, srv.address());
  EXPECT_TRUE(delivered_back(j, srv));
  EXPECT_TRUE(srv.stranger_closed()) << "the stranger's connection was not closed";
  EXPECT_EQ(srv.requests().size(), 1u) << "the wait went on in the same pass";
  EXPECT_LT(j.res.seconds, 30);
}

TEST(QueuedJob, FinalRejectEndsTheJob) {
  TempDir dir;
  FakeQueueServer srv({.replies = {Reply::block(0x80, 12)}});
  JobRun j = queued_job(dir, srv.address());
  EXPECT_EQ(j.res.exit_status, 1);
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_NE(j.log.find("TT Rpt Type: 80, Reject Reason: c\n"
                       "TT FATAL ERROR -  job removed by operator\n"
                       "TT FATAL ERROR -  unable to queue job\n"),
            std::string::npos)
      << j.log;
  EXPECT_EQ(count_of(j.log, "Connection Established"), 0);
}

TEST(QueuedJob, RejectThatIsNotFinalIsRetried) {
  TempDir dir;
  FakeQueueServer srv({.replies = {Reply::block(0x80, 9), Reply::block(0x40, 0)}});
  JobRun j = queued_job(dir, srv.address());
  EXPECT_TRUE(delivered_back(j, srv));
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.requests()[0], srv.requests()[1]);
  EXPECT_NE(j.log.find("TT Rpt Type: 80, Reject Reason: 9\nTT port not accessible\nTT Job queued successfully\n"),
            std::string::npos)
      << j.log;
}

TEST(QueuedJob, NoAnswerTwoSendsThenGivesUp) {
  TempDir dir;
  FakeQueueServer srv({.replies = {Reply::silent()}});
  JobRun j = queued_job(dir, srv.address(), {"retry=1"});  // one retry: two sends
  EXPECT_EQ(j.res.exit_status, 1) << j.log;
  EXPECT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(count_of(j.log, "TT timed out, no response\n"), 2) << j.log;
  EXPECT_NE(j.log.find("TT timed out, no response\nTT FATAL ERROR -  unable to queue job\n"), std::string::npos)
      << j.log;
  EXPECT_GE(j.res.seconds, 2 * 10 * kQueueSecond + 1 - 0.5) << "two 10-second waits and a pause of 1 second";
}

// The one test with the whole (scaled) 60-second wait for the connection back. The report's texts
// carry bytes that would plant a line and a terminal control sequence in the log: they are shown
// escaped.
TEST(QueuedJob, OperatorDeletedFallsBackToADirectConnection) {
  TempDir dir;
  BlockFields deleted;
  deleted.type = 0xC0;
  deleted.host = "fake\xe9srv";
  deleted.job = "j7\n01:02 X\x1b[2J";
  FakeQueueServer srv({.later = {status_block(deleted)}, .back = Back::kNone, .direct = true});
  JobRun j = queued_job(dir, srv.address(), {}, std::to_string(srv.direct_port()), 120);
  EXPECT_EQ(j.res.exit_status, 0) << j.log;
  ASSERT_TRUE(srv.wait_direct_done(10));
  EXPECT_EQ(srv.direct_data(), kSent);
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_NE(j.log.find("TT ========== Server Status Report ===========\n"
                       "Host Name    : fake\\351srv          Rpt Interval : 0\n"
                       "Job Number   : j7\\01201:02 X\\033[2J Serv TCP Port: 9100\n"),
            std::string::npos)
      << j.log;
  EXPECT_NE(j.log.find("Rpt Type     : c0                   Rej Reason   : 0\n"), std::string::npos) << j.log;
  EXPECT_NE(j.log.find(" *********** End of Status Report **********\n"
                       "TT FATAL ERROR -  connection failed, operator deleted\n"
                       "TT Connection Established\n"),
            std::string::npos)
      << j.log;
  EXPECT_GE(j.res.seconds, 60 * kQueueSecond - 0.5);
}

TEST(QueuedJob, TerseDisabledDumpsTheDatagrams) {
  TempDir dir;
  FakeQueueServer srv({.replies = {Reply::block(0x00, 5), Reply::block(0x40, 0)}, .stranger_datagram = true});
  write_file(dir.file("printcap"),
             "q8|queued printer:\\\n"
             "\t:lp=q8:tpfd_n=" + srv.address() + ":tpfd_p=9100:tpfd_s=LPT1:tpfd_terse=disable:\n");
  JobRun j = run_queued(dir, {"q8", "job=#"}, kInput);
  const RunResult &r = j.res;
  const std::string &log = j.log;
  EXPECT_EQ(r.exit_status, 0) << log;
  ASSERT_TRUE(srv.wait_back_done(10)) << srv.trouble();
  ASSERT_EQ(srv.requests().size(), 2u);
  ASSERT_EQ(srv.sent().size(), 2u);

  // The request once, before the first send; each of the server's answers with its sender.
  EXPECT_EQ(count_of(log, "Queue Request:\n"), 1) << log;
  EXPECT_NE(log.find("Queue Request:\n" + dump_of(srv.requests()[0])), std::string::npos) << log;
  // The server's queue address: family, port 2049, address, zeros.
  const sockaddr_in sender = address_of(srv.address(), 2049);
  const std::string from = "From:\n" + dump_of(std::string(reinterpret_cast<const char *>(&sender), 16));
  EXPECT_EQ(count_of(log, "DG ("), 2) << "the stranger's datagrams are not shown\n" << log;
  size_t at = log.find("DG (70 bytes) Received:\n" + dump_of(srv.sent()[0]) + from +
                       "TT Rpt Type: 0, Reject Reason: 5\n");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("DG (70 bytes) Received:\n" + dump_of(srv.sent()[1]) + from + "TT Job queued successfully\n", at),
            std::string::npos)
      << log;
}

}  // namespace
