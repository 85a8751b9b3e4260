// IPv6 servers: the address as the command line, the printcap and the spooler backend give it, names
// resolved IPv4 first, jobs over ::1 checked byte for byte against the exit status, and the
// addresses no connection can use. Every server here listens on the loopback addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/printcap.h"
#include "config/printcap_read.h"
#include "config/settings.h"
#include "driver/job_state.h"
#include "link/address.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

// A TCP socket bound to the loopback address of family on port (0: one the system picks); -1 when
// that cannot be done. The port in *bound.
int bind_loopback(int family, int port, int *bound) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

bool have_ipv6_loopback() {
  int port = 0;
  int fd = bind_loopback(AF_INET6, 0, &port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

#define REQUIRE_IPV6_LOOPBACK()                                                                  \
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)"

// A print server on a loopback address: takes one connection at a time and reads it to its end
// (then closes), or resets it once reset_after bytes have come. With listening false the port is
// only bound, so a connection to it is refused.
class LoopbackSink {
 public:
  LoopbackSink(int family, int port = 0, long reset_after = -1, bool listening = true) : reset_after_(reset_after) {
    fd_ = bind_loopback(family, port, &port_);
    if (fd_ < 0) throw std::runtime_error("bind");
    if (!listening) return;
    if (listen(fd_, 4) != 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSink() {
    if (thread_.joinable()) {
      char b = 's';
      (void)!write(stop_[1], &b, 1);
      thread_.join();
      close(stop_[0]);
      close(stop_[1]);
    }
    close(fd_);
  }
  LoopbackSink(const LoopbackSink &) = delete;
  LoopbackSink &operator=(const LoopbackSink &) = delete;
  int port() const { return port_; }
  std::string port_str() const { return std::to_string(port_); }
  // Waits until n connections have ended.
  bool wait_done(int n, double timeout_s = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return ended_ >= n; });
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 private:
  // Waits at most 200 ms for fd; false when asked to stop.
  bool ready(int fd, bool *is_ready) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n = ::poll(p, 2, 200);
    *is_ready = n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return !(n > 0 && p[1].revents != 0);
  }
  void serve() {
    bool is_ready = false;
    while (ready(fd_, &is_ready)) {
      if (!is_ready) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        data_.emplace_back();
      }
      std::string got;
      char buf[65536];
      bool reset = false;
      while (ready(c, &is_ready)) {
        if (!is_ready) continue;
        size_t want = sizeof buf;
        if (reset_after_ >= 0) want = std::min(want, static_cast<size_t>(reset_after_) - got.size());
        ssize_t n = want > 0 ? recv(c, buf, want, 0) : 0;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        data_.back() = got;
        if (reset_after_ >= 0 && got.size() >= static_cast<size_t>(reset_after_)) {
          reset = true;
          break;
        }
      }
      if (reset) {
        struct linger lg = {1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      close(c);
      std::lock_guard<std::mutex> lock(mu_);
      ++ended_;
      cv_.notify_all();
    }
  }

  long reset_after_;
  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> data_;
  int ended_ = 0;
};

// The job's log (kept with -ld) and its result, run in a fresh folder with an optional printcap.
struct Job {
  TempDir dir;
  RunResult r;
  std::string log;
  void run_job(std::vector<std::string> args, const std::string &input, const std::string &printcap = "",
               const std::string &prog = "tpfeed_t") {
    if (!printcap.empty()) write_file(dir.file("printcap"), printcap);
    args.push_back("-ld");
    args.push_back("lognm=" + dir.file("job.log"));
    r = run(bin_path(prog), args, input, dir.path(), 60);
    log = unstamp(read_file(dir.file("job.log")));
  }
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- the address as written ------------------------------------------------------------------

TEST(Ipv6Address, LiteralsBareOrInBracketsAndTheirInterface) {
  reset_job_state();
  const struct {
    const char *text;
    int result;
    const char *shown;  // settings.server_text
  } cases[] = {
      {"::1", kAddressSet, "::1"},
      {"[::1]", kAddressSet, "::1"},
      {"0:0:0:0:0:0:0:1", kAddressSet, "0:0:0:0:0:0:0:1"},  // as written
      {"2001:DB8::20", kAddressSet, "2001:DB8::20"},
      {"::ffff:10.1.2.3", kAddressSet, "::ffff:10.1.2.3"},
      {"fe80::1%lo", kAddressSet, "fe80::1%lo"},
      {"[fe80::1%lo]", kAddressSet, "fe80::1%lo"},
      {"fe80::1", kAddressRefused, ""},     // which link is meant?
      {"[ff02::1]", kAddressRefused, ""},   // link-local multicast, the same
      {"fe80::1%", kAddressRefused, ""},     // "%" or "%0" names no interface
      {"fe80::1%0", kAddressRefused, ""},
      {"fe80::1%nosuchif0", kAddressRefused, ""},  // an interface this system does not have
      {"fe80::1%4000000", kAddressRefused, ""},
      {"2001:db8::1%nosuchif0", kAddressRefused, ""},
      {"2001:db8::1%", kAddressSet, "2001:db8::1"},
      {"::g", kAddressNotFound, ""},
      {"1:2:3:4:5:6:7:8:9", kAddressNotFound, ""},
      {"[::1", kAddressNotFound, ""},
      {"::1]", kAddressNotFound, ""},
      {"[[::1]]", kAddressNotFound, ""},
      {"[]", kAddressNotFound, ""},
      {"10.1.2.3", kAddressNotFound, ""},  // IPv4 is read elsewhere
      {"localhost", kAddressNotFound, ""},  // never a name lookup
      {"", kAddressNotFound, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    reset_job_state();
    EXPECT_EQ(set_ipv6_target(c.text), c.result);
    EXPECT_EQ(target_is_ipv6(), c.result == kAddressSet);
    EXPECT_STREQ(settings.server_text, c.shown);
  }
  reset_job_state();
  ASSERT_EQ(set_ipv6_target("fe80::1%lo"), kAddressSet);
  EXPECT_EQ(settings.server_address6.sin6_scope_id, if_nametoindex("lo"));
  sockaddr_storage ss;
  EXPECT_EQ(target_socket_address(&ss, htons(9100)), sizeof(sockaddr_in6));
  const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
  EXPECT_EQ(a->sin6_family, AF_INET6);
  EXPECT_EQ(a->sin6_port, htons(9100));
  EXPECT_EQ(a->sin6_scope_id, if_nametoindex("lo"));
  reset_job_state();
  ASSERT_EQ(resolve_target("10.1.2.3"), kAddressSet);
  EXPECT_EQ(target_socket_address(&ss, htons(515)), sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr.s_addr, htonl(0x0a010203));
  reset_job_state();
}

// The printcap keeps an IPv6 address's colons in brackets, for tpfd_n= only.
TEST(Ipv6Address, PrintcapValueInBrackets) {
  const std::string pc = "p:lp=p:tpfd_n=[2001:db8::5]:tpfd_p=9100:tpfd_pcs=[a:b]:\n";
  char out[80];
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), 0, "tpfd_n=", out, sizeof out), 13);
  EXPECT_STREQ(out, "[2001:db8::5]");
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), 0, "tpfd_p=", out, sizeof out), 4);
  EXPECT_STREQ(out, "9100");
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), 0, "tpfd_pcs=", out, sizeof out), 2);
  EXPECT_STREQ(out, "[a");
  // No "]": the value runs to the entry's end (and is then no address).
  const std::string open = "p:lp=p:tpfd_n=[::1:tpfd_p=9100:\nq:lp=q:\n";
  EXPECT_EQ(printcap_value(open.data(), open.size(), 0, "tpfd_n=", out, sizeof out), 17);
  EXPECT_STREQ(out, "[::1:tpfd_p=9100:");
}

// ---- jobs over ::1 ---------------------------------------------------------------------------

// A job to ::1 arrives whole through every way of naming the server, and the server line shows the
// address as written.
TEST(Ipv6Job, ArrivesByteExactThroughTheCommandLineAndThePrintcap) {
  REQUIRE_IPV6_LOOPBACK();
  const std::string data = random_bytes(300000, 6);  // more than the socket buffers hold
  LoopbackSink srv(AF_INET6);
  const std::string p = srv.port_str();
  const struct {
    std::vector<std::string> args;
    std::string printcap, shown;
  } cases[] = {
      {{"::1", "job1", "-pc", p}, "", "::1"},
      {{"[::1]", "job1", "-pc", p}, "", "::1"},
      {{"0::1", "job1", "-pc", p}, "", "0::1"},
      {{"net6", "job1"}, "net6:\\\n\t:lp=net6:tpfd_n=[::1]:tpfd_p=" + p + ":\n", "::1"},
      {{"net6", "job1", p}, "net6:lp=net6:tpfd_n=[0:0::1]:\n", "0:0::1"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.printcap);
    Job j;
    std::vector<std::string> args = c.args;
    args.push_back("-text");
    j.run_job(args, data, c.printcap);
    ASSERT_TRUE(srv.wait_done(++n));
    EXPECT_EQ(j.r.exit_status, 0) << j.log;
    EXPECT_TRUE(srv.received().back() == data + "\x04") << srv.received().back().size();
    EXPECT_TRUE(has(j.log, "\n         Connecting to Server: " + c.shown + ", Port: " + p + "\n")) << j.log;
    EXPECT_TRUE(has(j.log, "TT Remote print complete\n")) << j.log;
  }
}

// The delivery check and the completion check work the same over IPv6: a server that resets the
// job part way fails it (what it read is less than the job), and -tc makes a second connection.
TEST(Ipv6Job, DeliveryAndCompletionChecks) {
  REQUIRE_IPV6_LOOPBACK();
  const std::string data = random_bytes(200000, 7);
  {
    LoopbackSink srv(AF_INET6, 0, 50000);
    Job j;
    j.run_job({"::1", "job1", "-pc", srv.port_str(), "-text", "retry=0"}, data);
    ASSERT_TRUE(srv.wait_done(1));
    EXPECT_EQ(j.r.exit_status, 1) << j.log;
    EXPECT_EQ(srv.received()[0].size(), 50000u);
    EXPECT_TRUE(has(j.log, "FATAL ERROR - ")) << j.log;
    EXPECT_FALSE(has(j.log, "Remote print complete")) << j.log;
  }
  LoopbackSink srv(AF_INET6);
  Job j;
  j.run_job({"::1", "job1", "-pc", srv.port_str(), "-tc"}, "a\nb\n");
  ASSERT_TRUE(srv.wait_done(2));
  EXPECT_EQ(j.r.exit_status, 0) << j.log;
  EXPECT_EQ(srv.received(), (std::vector<std::string>{"a\n\rb\n\r\f", ""}));
  EXPECT_TRUE(has(j.log, "TT Attempting completion check connection\nTT Remote print complete\n")) << j.log;
}

// A refused connection to ::1 is retried with the same lines and pauses as one to 127.0.0.1.
TEST(Ipv6Job, RefusedConnectIsRetriedAsForIpv4) {
  REQUIRE_IPV6_LOOPBACK();
  LoopbackSink v6(AF_INET6, 0, -1, false);
  LoopbackSink v4(AF_INET, 0, -1, false);
  Job j6, j4;
  j6.run_job({"::1", "job1", "-pc", v6.port_str(), "retry=2"}, "x");
  j4.run_job({"127.0.0.1", "job1", "-pc", v4.port_str(), "retry=2"}, "x");
  EXPECT_EQ(j6.r.exit_status, 1);
  EXPECT_EQ(j4.r.exit_status, 1);
  EXPECT_EQ(count_of(j6.log, "TT Connect failed. errno = 111.\n"), 3) << j6.log;
  EXPECT_GE(j6.r.seconds, 3.0);  // pauses of 1 and 2 seconds
  auto body = [](std::string log, const std::string &addr, const std::string &port) {
    log = log.substr(log.find("TT Printer Name"));
    for (const std::string &s : {addr, port}) {
      for (size_t at; (at = log.find(s)) != std::string::npos;) log.replace(at, s.size(), "ADDR");
    }
    return log;
  };
  EXPECT_EQ(body(j6.log, "::1", v6.port_str()), body(j4.log, "127.0.0.1", v4.port_str()));
}

// Queued mode's datagrams carry IPv4 addresses: an IPv6 server there is a fatal error before any
// connection, and with -q the same job goes out directly.
TEST(Ipv6Job, QueuedModeRefusesAnIpv6Server) {
  REQUIRE_IPV6_LOOPBACK();
  LoopbackSink srv(AF_INET6);
  Job j;
  j.run_job({"::1", "job1", "-pc", srv.port_str()}, "x\n", "", "tpfeed_queued");
  EXPECT_EQ(j.r.exit_status, 2) << j.log;
  EXPECT_TRUE(has(j.log, "         Connecting to Server: ::1, Port: " + srv.port_str() +
                             "\nTT FATAL ERROR -  queued mode needs an IPv4 server address (turn it off "
                             "with -q or tpfd_q=disable)\n"))
      << j.log;
  Job direct;
  direct.run_job({"::1", "job1", "-pc", srv.port_str(), "-q"}, "x\n", "", "tpfeed_queued");
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(direct.r.exit_status, 0) << direct.log;
  EXPECT_EQ(srv.received(), std::vector<std::string>{"x\n\r\f"});
}

// Addresses no connection can use end the job before connecting, with status 2.
TEST(Ipv6Job, UnusableAddressesFailBeforeConnecting) {
  const struct {
    std::vector<std::string> args;
    std::string printcap, fatal;
  } cases[] = {
      {{"fe80::1", "job1", "-pc", "9100"}, "", "link-local address fe80::1 needs its interface, as in fe80::1%eth0"},
      {{"p", "job1"}, "p:lp=p:tpfd_n=[fe80::2]:tpfd_p=9100:\n",
       "link-local address fe80::2 needs its interface, as in fe80::2%eth0"},
      {{"fe80::1%", "job1", "-pc", "9100"}, "", "link-local address fe80::1 needs its interface, as in fe80::1%eth0"},
      {{"fe80::1%0", "job1", "-pc", "9100"}, "", "link-local address fe80::1 needs its interface, as in fe80::1%eth0"},
      {{"fe80::1%nosuchif0", "job1", "-pc", "9100"}, "",
       "IPv6 address fe80::1%nosuchif0: this system has no interface nosuchif0"},
      {{"p", "job1"}, "p:lp=p:tpfd_n=[fe80::3%nosuchif0]:tpfd_p=9100:\n",
       "IPv6 address fe80::3%nosuchif0: this system has no interface nosuchif0"},
      {{"::g", "job1", "-pc", "9100"}, "", "could not resolve printer name"},
      {{"[::1", "job1", "-pc", "9100"}, "", "could not resolve printer name"},
      {{"p", "job1"}, "p:lp=p:tpfd_n=[::g]:tpfd_p=9100:\n", "tpfd_n= holds no valid IPv6 address in its brackets"},
      {{"p", "job1"}, "p:lp=p:tpfd_n=[::1:tpfd_p=9100:\n", "tpfd_n= holds no valid IPv6 address in its brackets"},
      {{"p", "job1"}, "p:lp=p:tpfd_n=[10.1.2.3]:tpfd_p=9100:\n", "tpfd_n= holds no valid IPv6 address in its brackets"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.printcap);
    Job j;
    j.run_job(c.args, "x", c.printcap);
    EXPECT_EQ(j.r.exit_status, 2) << j.log;
    EXPECT_TRUE(has(j.log, "TT FATAL ERROR -  " + c.fatal + "\n")) << j.log;
    EXPECT_EQ(count_of(j.log, "FATAL ERROR"), 1) << j.log;
    EXPECT_FALSE(has(j.log, "Connecting to Server")) << j.log;
  }
}

// ---- names ---------------------------------------------------------------------------------

// Runs prog with a private /etc/hosts (hosts) in a mount namespace of its own; the result's out
// holds "no namespace" when this process may not make one (not root).
RunResult run_with_hosts(const std::string &hosts, const std::string &dir, const std::string &prog,
                         const std::vector<std::string> &args, const std::string &input) {
  write_file(dir + "/hosts", hosts);
  std::string script = "exec 9<\"$1\"; shift\nmount --bind \"$0\" /etc/hosts 2>/dev/null || { echo no namespace; exit 99; }\n"
                       "exec /proc/self/fd/9 \"$@\"\n";
  std::vector<std::string> a = {"-m", "--propagation", "private", "/bin/sh", "-c", script, dir + "/hosts",
                                bin_path(prog)};
  a.insert(a.end(), args.begin(), args.end());
  RunResult r = run("/usr/bin/unshare", a, input, dir, 60);
  if (r.exit_status != 0 && r.out.empty() && !has(r.err, "tpfeed")) r.out = "no namespace";
  return r;
}

// A name with an IPv6 address only resolves to it; a name with both goes to its IPv4 address, even
// where the resolver lists the IPv6 one first. The same through the printcap.
TEST(Ipv6Job, NamesResolveIpv4FirstAndOtherwiseIpv6) {
  REQUIRE_IPV6_LOOPBACK();
  LoopbackSink v6(AF_INET6);
  std::unique_ptr<LoopbackSink> v4;
  for (int i = 0; i < 5 && v4 == nullptr; ++i) {
    try {
      v4 = std::make_unique<LoopbackSink>(AF_INET, v6.port());  // the same port on 127.0.0.1
    } catch (const std::runtime_error &) {
    }
  }
  if (v4 == nullptr) GTEST_SKIP() << "port " << v6.port() << " is taken on 127.0.0.1";
  const std::string p = v6.port_str();
  const std::string hosts = "::1 v6only.test\n::1 both.test\n127.0.0.1 both.test\n";
  const struct {
    std::vector<std::string> args;
    std::string printcap, shown;
    bool to_v6;
  } cases[] = {
      {{"v6only.test", "job1", "-pc", p}, "", "::1", true},
      {{"both.test", "job1", "-pc", p}, "", "127.0.0.1", false},
      {{"v6only.test", "job1"}, "v6only.test:lp=v6only.test:tpfd_p=" + p + ":\n", "::1", true},
      {{"both.test", "job1"}, "both.test:lp=both.test:tpfd_p=" + p + ":\n", "127.0.0.1", false},
  };
  int n6 = 0, n4 = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.printcap);
    TempDir dir;
    if (!c.printcap.empty()) write_file(dir.file("printcap"), c.printcap);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-ld", "lognm=" + dir.file("job.log")});
    RunResult r = run_with_hosts(hosts, dir.path(), "tpfeed_t", args, "hi\n");
    if (r.out == "no namespace") GTEST_SKIP() << "needs a private mount namespace (root)";
    std::string log = unstamp(read_file(dir.file("job.log")));
    EXPECT_EQ(r.exit_status, 0) << log << r.err;
    EXPECT_TRUE(has(log, "         Connecting to Server: " + c.shown + ", Port: " + p + "\n")) << log;
    if (!c.printcap.empty()) {
      EXPECT_TRUE(has(log, "\t\t Printer name " + c.args[0] + " resolved by system call\n")) << log;
    }
    LoopbackSink &srv = c.to_v6 ? v6 : *v4;
    ASSERT_TRUE(srv.wait_done(c.to_v6 ? ++n6 : ++n4));
    EXPECT_EQ(srv.received().back(), "hi\n\r\f");
  }
  EXPECT_EQ(v6.received().size(), 2u);
  EXPECT_EQ(v4->received().size(), 2u);
}

// A name whose only address is link-local gives no interface to reach it by: refused before
// connecting, saying so, rather than retried for ever (the system takes no connection to it).
TEST(Ipv6Job, NameOfALinkLocalAddressIsRefused) {
  for (const bool with_printcap : {false, true}) {
    SCOPED_TRACE(with_printcap ? "printcap" : "-pc");
    TempDir dir;
    std::vector<std::string> args = {"near.test", "job1", "-pc", "9100"};
    if (with_printcap) {
      write_file(dir.file("printcap"), "near.test:lp=near.test:tpfd_p=9100:\n");
      args = {"near.test", "job1"};
    }
    args.insert(args.end(), {"-ld", "lognm=" + dir.file("job.log")});
    RunResult r = run_with_hosts("fe80::7 near.test\n", dir.path(), "tpfeed_t", args, "hi\n");
    if (!file_exists(dir.file("job.log"))) GTEST_SKIP() << "needs a private mount namespace (root)";
    const std::string log = unstamp(read_file(dir.file("job.log")));
    EXPECT_EQ(r.exit_status, 2) << log << r.err;
    EXPECT_TRUE(has(log, "TT FATAL ERROR -  printer name near.test resolves to the link-local address fe80::7, which "
                         "needs its interface; give the address itself, as in fe80::7%eth0\n"))
        << log;
    EXPECT_EQ(count_of(log, "FATAL ERROR"), 1) << log;
    EXPECT_FALSE(has(log, "Connecting to Server")) << log;
  }
}

// ---- the spooler backend -------------------------------------------------------------------

TEST(Ipv6Job, BackendUriWithAnIpv6AddressAndOptions) {
  REQUIRE_IPV6_LOOPBACK();
  LoopbackSink srv(AF_INET6);
  const std::string data = random_bytes(100000, 8);
  setenv("DEVICE_URI", ("tpfeed://[::1]:" + srv.port_str() + "/?text=disable&retry=1&cd=1").c_str(), 1);
  RunResult r = run(bin_path("tpfeed-backend_t"), {"61", "user", "title", "1", ""}, data);
  unsetenv("DEVICE_URI");
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(srv.received()[0] == data + "\x04") << srv.received()[0].size();
  EXPECT_TRUE(has(r.err, "INFO: Connecting to ::1 port " + srv.port_str() + "\n")) << r.err;
  EXPECT_TRUE(has(r.err, "INFO: The printer took the whole job\n")) << r.err;

  // A refused port: the spooler is told in words, with the address.
  LoopbackSink closed(AF_INET6, 0, -1, false);
  setenv("DEVICE_URI", ("tpfeed://[::1]:" + closed.port_str() + "/?retry=0").c_str(), 1);
  r = run(bin_path("tpfeed-backend_t"), {"62", "user", "title", "1", ""}, "x");
  unsetenv("DEVICE_URI");
  EXPECT_NE(r.exit_status, 0);
  EXPECT_TRUE(has(r.err, "WARNING: connection refused by ::1 port " + closed.port_str() + "; try 1 of 1")) << r.err;
  const std::string head = "DEBUG: tpfeed's job log is kept as ";
  for (const std::string &l : lines_of(r.err))
    if (l.rfind(head, 0) == 0) unlink(l.substr(head.size()).c_str());
}

}  // namespace
