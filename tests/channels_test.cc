// The backend's channels beside the job data, end to end: the backend (tpfeed-backend_t running
// this build's tpfeed_t) started as the spooler starts it, with a back channel on its descriptor 3
// and a side channel on its 4, and a filter's requests made through libcups in a child process
// that has the spooler's other ends where a filter has them; the copies of a document that is
// not text over one connection; tpfeed's own side of the channel.
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "spooler/job_report.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "util/io.h"

namespace {

// A descriptor of the test's own, moved above the numbers that the programs are given.
int high(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  close(fd);
  return moved;
}

// The spooler's ends of a job's descriptors: the job data's pipe into the backend's standard
// input, the back channel (the backend writes its 3, a filter reads its 3) and the side channel
// (a socket pair: the backend's 4 and a filter's 4). A filter runs as a child process of the test
// and tells what it got as lines on a pipe.
class SpoolerSide : NoCopy {
 public:
  SpoolerSide() {
    int d[2], b[2], s[2], r[2];
    if (pipe2(d, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0 || pipe2(r, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
      throw std::runtime_error("pipe");
    data_r_ = high(d[0]), data_w_ = high(d[1]), back_r_ = high(b[0]), back_w_ = high(b[1]);
    side_filter_ = high(s[0]), side_backend_ = high(s[1]), results_r_ = high(r[0]), results_w_ = high(r[1]);
  }
  ~SpoolerSide() {
    if (filter_.joinable()) filter_.join();
    for (int fd : {data_r_, data_w_, back_r_, back_w_, side_filter_, side_backend_, results_r_, results_w_})
      if (fd >= 0) close(fd);
  }

  // The backend's descriptors; with_input: the data pipe is its standard input.
  Descriptors backend_fds(bool with_input) const {
    Descriptors fds = {{back_w_, 3}, {side_backend_, 4}};
    if (with_input) fds.push_back({data_r_, 0});
    return fds;
  }
  // The backend has its ends: the spooler keeps only its own.
  void backend_started() {
    for (int *fd : {&data_r_, &back_w_, &side_backend_}) {
      close(*fd);
      *fd = -1;
    }
  }
  // Nobody reads the back channel any more.
  void close_back_reader() {
    close(back_r_);
    back_r_ = -1;
  }
  void send_data(const std::string &bytes) { ASSERT_EQ(write_all(data_w_, bytes.data(), bytes.size()), 0); }
  void end_data() {
    close(data_w_);
    data_w_ = -1;
  }

  // Runs body as a filter in a child process of its own, its descriptors 3 and 4 the spooler's
  // back and side channel; body reports its findings with say().
  void start_filter(std::function<void()> body) {
    filter_ = std::thread([this, body] {
      filter_status_ = in_child(
          [&] {
            dup2(back_r_, 3);
            dup2(side_filter_, 4);
            body();
            return 0;
          },
          "", 60);
    });
  }
  // In the filter: one line of findings.
  void say(const std::string &line) const { write_all(results_w_, (line + "\n").data(), line.size() + 1); }
  // In the test: the filter's next line, or "" when none came within timeout_s.
  std::string next_line(double timeout_s) {
    const double until = now_seconds() + timeout_s;
    for (;;) {
      const size_t nl = results_.find('\n');
      if (nl != std::string::npos) {
        std::string line = results_.substr(0, nl);
        results_.erase(0, nl + 1);
        return line;
      }
      const double left = until - now_seconds();
      struct pollfd p = {results_r_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
      char buf[512];
      const ssize_t n = read(results_r_, buf, sizeof buf);
      if (n <= 0) return "";
      results_.append(buf, static_cast<size_t>(n));
    }
  }
  int filter_status() {
    if (filter_.joinable()) filter_.join();
    return filter_status_;
  }
  // What the backend wrote to the back channel (read once it has ended).
  std::string back_channel() {
    std::string got;
    char buf[4096];
    fcntl(back_r_, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(back_r_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int data_r_, data_w_, back_r_, back_w_, side_filter_, side_backend_, results_r_, results_w_;
  std::string results_;
  std::thread filter_;
  int filter_status_ = -1;
};

// A side-channel request with a one-byte answer, as "STATUS VALUE" (VALUE -1 without one).
std::string one_byte(cups_sc_command_t command, double timeout) {
  char data[16];
  int len = sizeof data;
  const cups_sc_status_t st = cupsSideChannelDoRequest(command, data, &len, timeout);
  return std::to_string(st) + " " + std::to_string(len == 1 ? static_cast<unsigned char>(data[0]) : -1);
}

const std::string kOk = std::to_string(CUPS_SC_STATUS_OK);

TEST(BackendChannels, DrainWaitsForTheConnectionAndThePrintersBytesReachTheBackChannel) {
  // The printer listens only once the test lets it, and greets each connection with a status line.
  FakeServer srv(ConnScript().greet("@STATUS DEVICE\r\nCODE=10001\r\n\f"), Listen::kLater);
  SpoolerSide spooler;
  Child backend(bin_path("tpfeed-backend_t"), {"60", "user", "title", "1", ""}, "", "",
                {"DEVICE_URI=tpfeed://127.0.0.1:" + srv.port_str() + "/?text=disable",
                 "CONTENT_TYPE=application/vnd.cups-raw"},
                spooler.backend_fds(true));
  spooler.backend_started();
  spooler.send_data("@STATUS QUERY\r\n");
  spooler.start_filter([&] {
    spooler.say("connected " + one_byte(CUPS_SC_CMD_GET_CONNECTED, 10));
    spooler.say("bidi " + one_byte(CUPS_SC_CMD_GET_BIDI, 10));
    char none[1];
    int len = 0;
    spooler.say("drain " + std::to_string(cupsSideChannelDoRequest(CUPS_SC_CMD_DRAIN_OUTPUT, none, &len, 30)));
    spooler.say("connected " + one_byte(CUPS_SC_CMD_GET_CONNECTED, 10));
    std::string got;
    char buf[256];
    while (got.find('\f') == std::string::npos) {
      const ssize_t n = cupsBackChannelRead(buf, sizeof buf, 10);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    spooler.say("back " + printable(got));
  });
  EXPECT_EQ(spooler.next_line(20), "connected " + kOk + " 0");
  EXPECT_EQ(spooler.next_line(20), "bidi " + kOk + " 1");
  // While the printer refuses the connection, the drain is not answered.
  ASSERT_TRUE(backend.wait_for_err("connection refused by 127.0.0.1"));
  EXPECT_EQ(spooler.next_line(0.5), "");
  srv.listen_now();
  EXPECT_EQ(spooler.next_line(30), "drain " + kOk);
  // Answered once the bytes written before it are on the connection; the job goes on.
  EXPECT_TRUE(wait_until([&] { return srv.received(0) == "@STATUS QUERY\r\n"; }, 5)) << srv.received(0);
  EXPECT_EQ(spooler.next_line(10), "connected " + kOk + " 1");
  EXPECT_EQ(spooler.next_line(20), "back @STATUS DEVICE??CODE=10001???");
  EXPECT_EQ(spooler.filter_status(), 0);
  spooler.end_data();
  RunResult r = backend.wait(60);
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "@STATUS QUERY\r\n\x04");
}

TEST(BackendChannels, AnswerToTpfeedsOwnPollStaysWithTpfeedAndTheRestIsPassedOn) {
  // Greeted at once, then the answer to the poll before the data: only the greeting is the
  // filters'. A back channel whose reader has gone takes nothing and holds nothing up.
  for (bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "read" : "nobody reads");
    FakeServer srv(ConnScript().greet("READY").on_poll("?").answer({{"--OK"}}));
    SpoolerSide spooler;
    if (!reader) spooler.close_back_reader();
    Child backend(bin_path("tpfeed-backend_t"), {"61", "user", "title", "1", ""}, "x", "",
                  {"DEVICE_URI=tpfeed://127.0.0.1:" + srv.port_str() + "/?ps=%3F&pr=OK&pi=-5"},
                  spooler.backend_fds(false));
    spooler.backend_started();
    const double start = now_seconds();
    RunResult r = backend.wait(60);
    EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
    EXPECT_LT(now_seconds() - start, 10);
    const std::string fate = reader ? "passed on to the back channel" : "no back channel to take them";
    EXPECT_NE(r.err.find("DEBUG: the printer sent 5 bytes during the job; " + fate + "\n"), std::string::npos) << r.err;
    if (reader) {
      EXPECT_EQ(spooler.back_channel(), "READY");
    } else {
      EXPECT_NE(r.err.find("DEBUG: the back channel is closed: the printer's bytes are dropped\n"), std::string::npos)
          << r.err;
    }
  }
}

TEST(BackendChannels, PrinterRequestsWithoutAnAgentAreAnsweredAtOnce) {
  // SNMP turned off, and an address where no agent listens: the requests that need the printer's
  // agent fail with their own status, the first silence costing one wait and the rest nothing.
  const struct {
    const char *snmp;
    cups_sc_status_t want;
  } cases[] = {{"no", CUPS_SC_STATUS_NOT_IMPLEMENTED}, {"127.0.0.9", CUPS_SC_STATUS_NO_RESPONSE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.snmp);
    FakeServer srv;
    SpoolerSide spooler;
    Child backend(bin_path("tpfeed-backend_t"), {"63", "user", "title", "1", ""}, "", "",
                  {"DEVICE_URI=tpfeed://127.0.0.1:" + srv.port_str() + "/?snmp=" + c.snmp},
                  spooler.backend_fds(true));
    spooler.backend_started();
    spooler.start_filter([&] {
      const double start = now_seconds();
      spooler.say("state " + one_byte(CUPS_SC_CMD_GET_STATE, 10));
      char data[512];
      int len = sizeof data;
      spooler.say("id " + std::to_string(cupsSideChannelDoRequest(CUPS_SC_CMD_GET_DEVICE_ID, data, &len, 10)));
      len = sizeof data;
      spooler.say("get " + std::to_string(cupsSideChannelSNMPGet("1.3.6.1.2.1.1.5.0", data, &len, 10)));
      len = sizeof data;
      spooler.say("bad oid " + std::to_string(cupsSideChannelSNMPGet("1..3", data, &len, 10)));
      // A message shorter than its length says is refused: its data never came.
      const char cut[] = {CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_NONE, 0, 100, 'x'};
      cups_sc_command_t command = CUPS_SC_CMD_NONE;
      cups_sc_status_t status = CUPS_SC_STATUS_NONE;
      len = sizeof data;
      if (write(4, cut, sizeof cut) == sizeof cut) cupsSideChannelRead(&command, &status, data, &len, 10);
      spooler.say("cut " + std::to_string(command) + " " + std::to_string(status) + " " + std::to_string(len));
      spooler.say(now_seconds() - start < 3 ? "quick" : "slow");
    });
    const std::string want = std::to_string(c.want);
    EXPECT_EQ(spooler.next_line(20), "state " + want + " -1");
    EXPECT_EQ(spooler.next_line(20), "id " + want);
    EXPECT_EQ(spooler.next_line(20), "get " + want);
    EXPECT_EQ(spooler.next_line(20), "bad oid " + std::to_string(CUPS_SC_STATUS_BAD_MESSAGE));
    EXPECT_EQ(spooler.next_line(20),
              "cut " + std::to_string(CUPS_SC_CMD_GET_CONNECTED) + " " + std::to_string(CUPS_SC_STATUS_BAD_MESSAGE) + " 0");
    EXPECT_EQ(spooler.next_line(20), "quick");
    EXPECT_EQ(spooler.filter_status(), 0);
    spooler.end_data();
    EXPECT_EQ(backend.wait(60).exit_status, kBackendOk);
  }
}

TEST(TpfeedChannel, OnlyAMessageSocketAboveTheStandardDescriptorsIsTaken) {
  // The server greets; tpfeed passes the greeting on over a channel it takes, and says why it
  // takes none when the variable names something else.
  int seq[2], stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, seq), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  for (int *fd : {&seq[0], &seq[1], &stream[0], &stream[1]}) *fd = high(*fd);
  TempDir dir;
  const int file = high(open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const struct {
    const char *value;
    int fd;  // given to tpfeed as descriptor 5, or -1
    bool taken;
  } cases[] = {{"5", seq[1], true}, {"5", stream[1], false}, {"5", file, false}, {"2", -1, false},
               {"5x", seq[1], false}, {"", -1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.value) + " fd " + std::to_string(c.fd));
    FakeServer srv(ConnScript().greet("HI"));
    Descriptors fds;
    if (c.fd >= 0) fds.push_back({c.fd, 5});
    Child job(bin_path("tpfeed_t"), {"127.0.0.1", "job1", "-pc", srv.port_str(), "-ld", "lognm=" + dir.file("job.log")},
              "data", dir.path(), {std::string("TPFEED_CHANNEL_FD=") + c.value}, fds);
    EXPECT_EQ(job.wait(60).exit_status, 0);
    const std::string log = read_file(dir.file("job.log"));
    EXPECT_EQ(log.find("TPFEED_CHANNEL_FD ignored: not an open message socket above 2") == std::string::npos,
              c.taken || c.value[0] == '\0')
        << log;
    std::string passed;
    char msg[8192];
    for (ssize_t n; (n = recv(seq[0], msg, sizeof msg, MSG_DONTWAIT)) > 0;)
      if (msg[0] == 'B') passed.append(msg + 1, static_cast<size_t>(n - 1));
    EXPECT_EQ(passed, c.taken ? "HI" : "");
  }
  for (int fd : {seq[0], seq[1], stream[0], stream[1], file}) close(fd);
}

TEST(BackendChannels, CopiesOfADocumentThatIsNotTextGoOverOneConnection) {
  FakeServer srv;
  TempDir dir;
  const std::string doc = "%PDF-1.4\n" + random_bytes(70000, 3) + "\n%%EOF\n";
  write_file(dir.file("doc"), doc);
  RunResult r = run(bin_path("tpfeed-backend_t"), {"62", "user", "title", "3", "", dir.file("doc")}, "", "", 120,
                    {"DEVICE_URI=tpfeed://127.0.0.1:" + srv.port_str() + "/", "CONTENT_TYPE=application/pdf"});
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.received(0), doc + doc + doc);  // raw mode: nothing added, not even at the end
}

}  // namespace
