// The print-server emulator's queued mode: whole queued jobs of tpfeed_queued against tpfemu, and
// the emulator's scripted answers to a bare client of its own.
//
// Each emulator serves on a loopback address of its own (127.0.2.x, away from the addresses of the
// in-test fake servers), so that tests run side by side, each with its own UDP port 2049.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "link/wire.h"
#include "tests/e2e_util.h"
#include "tests/loopback.h"

namespace {

const int kQueuePort = 2049;


std::string host_name16() {
  char host[256] = "";
  gethostname(host, sizeof host);
  host[sizeof host - 1] = '\0';
  return std::string(host).substr(0, 16);
}

// tpfemu in queued mode on a loopback address whose UDP port 2049 is free, with its files in dir.
class Emulator {
 public:
  Emulator(const TempDir &dir, const std::vector<std::string> &extra) {
    const std::string port_file = dir.file("port");
    for (int i = 0; i < 40 && !child_; ++i) {
      std::string ip = "127.0.2." + std::to_string(2 + (getpid() + i) % 240);
      int probe = bound_socket(SOCK_DGRAM, ip, kQueuePort);
      if (probe < 0) continue;  // taken: another emulator, or a stray server
      close(probe);
      std::vector<std::string> args = {"-a", ip, "-w", port_file, "-d", dir.path(), "-t", "60"};
      args.insert(args.end(), extra.begin(), extra.end());
      auto c = std::make_unique<Child>(bin_path("tpfemu"), args, "", dir.path());
      if (!wait_until([&] { return file_exists(port_file); }, 5)) {
        c->wait(6);  // lost the address to someone between the probe and the start: next one
        continue;
      }
      address_ = ip;
      port_ = std::stoi(read_file(port_file));
      child_ = std::move(c);
    }
    if (!child_) ADD_FAILURE() << "no loopback address for the emulator";
  }
  bool started() const { return child_ != nullptr; }
  const std::string &address() const { return address_; }
  int port() const { return port_; }
  // Waits for it to end by itself (-n), at most timeout_s seconds from its start.
  RunResult wait(int timeout_s = 30) { return child_->wait(timeout_s); }
  RunResult stop() {
    child_->signal(SIGTERM);
    return child_->wait(30);
  }

 private:
  std::unique_ptr<Child> child_;
  std::string address_;
  int port_ = 0;
};

// ---- whole queued jobs -------------------------------------------------------------------------

TEST(EmulatorQueued, JobIsConnectedBackAndItsDataRecordedByteExact) {
  TempDir dir;
  Emulator emu(dir, {"-Q", "queued", "-n", "1"});
  ASSERT_TRUE(emu.started());
  std::string data;
  for (int i = 0; i < 2100; ++i) data += static_cast<char>(i % 256);  // every byte value; not ending in 0x04

  JobRun j = run_queued(dir, {emu.address(), "job=#", "-pc", std::to_string(emu.port()), "-text", "service=LPT1",
                           "phyport=3"},
                     data);
  EXPECT_EQ(j.res.exit_status, 0) << j.log;
  RunResult e = emu.wait();  // ends after its one connection
  EXPECT_EQ(e.exit_status, 0) << e.out << e.err;
  EXPECT_EQ(read_file(dir.file("conn-1.bin")), data + "\x04") << "binary mode adds the end byte 0x04";

  // The emulator read the request the program sent, and connected back to the port it named.
  const std::string marker = "TT local tcp port = ";
  size_t at = j.log.find(marker);
  ASSERT_NE(at, std::string::npos) << j.log;
  const std::string local = j.log.substr(at + marker.size(), j.log.find('\n', at) - at - marker.size());
  EXPECT_NE(e.out.find(": host \"" + host_name16() + "\", job \"job=" + std::to_string(j.pid) +
                       "\", service \"LPT1\", local port " + local + ", phy port 3, tcp port " +
                       std::to_string(emu.port()) + ": answered queued (40), connecting back to 127.0.0.1:" +
                       local + "\n"),
            std::string::npos)
      << e.out;
  EXPECT_NE(e.out.find("tpfemu: connection 1 back to 127.0.0.1:" + local + ": " + std::to_string(data.size() + 1) +
                       " bytes received in "),
            std::string::npos)
      << e.out;
  EXPECT_EQ(count_of(e.out, "tpfemu: queue request "), 1) << e.out;
  EXPECT_NE(j.log.find("TT Job queued successfully\nTT Connection Established\n"), std::string::npos) << j.log;
}

// A server that connects back once only, right after its answer: the job listens before it asks,
// so that one try is taken, every time.
TEST(EmulatorQueued, ServerThatConnectsBackOnceRightAfterAnswering) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    Emulator emu(dir, {"-Q", "once", "-n", "1"});
    ASSERT_TRUE(emu.started());
    JobRun j = run_queued(dir, {emu.address(), "job=#", "-pc", std::to_string(emu.port())}, "a\n");
    EXPECT_EQ(j.res.exit_status, 0) << j.log;
    RunResult e = emu.wait();
    EXPECT_NE(e.out.find(", connecting back once to 127.0.0.1:"), std::string::npos) << e.out;
    EXPECT_EQ(e.out.find("could not connect back"), std::string::npos) << e.out;
    EXPECT_EQ(read_file(dir.file("conn-1.bin")), "a\n\r\f");
  }
}

TEST(EmulatorQueued, FinalRejectEndsTheJob) {
  TempDir dir;
  Emulator emu(dir, {"-Q", "reject:12"});
  ASSERT_TRUE(emu.started());
  JobRun j = run_queued(dir, {emu.address(), "job=#", "-pc", std::to_string(emu.port())}, "a\n");
  RunResult e = emu.stop();
  EXPECT_EQ(j.res.exit_status, 1) << j.log;
  EXPECT_NE(j.log.find("TT Rpt Type: 80, Reject Reason: c\n"
                       "TT FATAL ERROR -  job removed by operator\n"
                       "TT FATAL ERROR -  unable to queue job\n"),
            std::string::npos)
      << j.log;
  EXPECT_EQ(count_of(e.out, "tpfemu: queue request "), 1) << "a final reason is not retried\n" << e.out;
  EXPECT_NE(e.out.find(": answered reject (80) reason 12\n"), std::string::npos) << e.out;
  EXPECT_EQ(count_of(e.out, "tpfemu: connection "), 0) << e.out;
  EXPECT_FALSE(file_exists(dir.file("conn-1.bin")));
}

// Through a printcap entry with "_terse=disable": the request is dumped once, each answer with its
// sender; the dumps show the very bytes the emulator received and sent.
TEST(EmulatorQueued, TerseDisabledDumpsTheRequestAndTheAnswers) {
  TempDir dir;
  Emulator emu(dir, {"-Q", "reject:5,queued", "-n", "1"});
  ASSERT_TRUE(emu.started());
  write_file(dir.file("printcap"), "q8|queued printer:\\\n\t:lp=q8:tpfd_n=" + emu.address() + ":tpfd_p=" +
                                       std::to_string(emu.port()) + ":tpfd_s=LPT1:tpfd_terse=disable:\n");
  JobRun j = run_queued(dir, {"q8", "job=#"}, "hello\n");
  EXPECT_EQ(j.res.exit_status, 0) << j.log;
  RunResult e = emu.wait();
  EXPECT_EQ(e.exit_status, 0) << e.out << e.err;
  EXPECT_EQ(read_file(dir.file("conn-1.bin")), "hello\n\r\f");

  const std::string request = read_file(dir.file("request-1.bin"));
  ASSERT_EQ(request.size(), 62u);
  EXPECT_EQ(read_file(dir.file("request-2.bin")), request) << "the same request sent again";
  EXPECT_EQ(count_of(j.log, "Queue Request:\n"), 1) << j.log;
  EXPECT_NE(j.log.find("Queue Request:\n" + dump_of(request)), std::string::npos) << j.log;

  sockaddr_in sender = address_of(emu.address(), kQueuePort);
  const std::string from = "From:\n" + dump_of(std::string(reinterpret_cast<const char *>(&sender), 16));
  const std::string reject = read_file(dir.file("answer-1.bin")), queued = read_file(dir.file("answer-2.bin"));
  size_t at = j.log.find("DG (70 bytes) Received:\n" + dump_of(reject) + from + "TT Rpt Type: 80, Reject Reason: 5\n");
  EXPECT_NE(at, std::string::npos) << j.log;
  EXPECT_NE(j.log.find("DG (70 bytes) Received:\n" + dump_of(queued) + from + "TT Job queued successfully\n", at),
            std::string::npos)
      << j.log;

  // The answer echoes the job and fills in the server's side.
  ASSERT_EQ(queued.size(), 70u);
  wire::StatusBlock b = wire::decode_status_block(reinterpret_cast<const unsigned char *>(queued.data()));
  EXPECT_EQ(b.interval, 60);
  EXPECT_EQ(std::string(b.names.host), host_name16());
  EXPECT_EQ(std::string(b.names.job), "job=" + std::to_string(j.pid));
  EXPECT_EQ(std::string(b.names.service), "LPT1");
  EXPECT_EQ(b.tcp_port, emu.port());
  EXPECT_EQ(b.phy_port, 1) << "a request without a physical port";
  EXPECT_EQ(b.type, 0x40);
  EXPECT_EQ(b.queue_no, 1);
  EXPECT_EQ(b.entries, 1);
  EXPECT_EQ(b.port_pos, 1);
  EXPECT_EQ(b.gen_pos, 1);
  EXPECT_EQ(static_cast<unsigned char>(queued[wire::kReqJobLen]), std::string(b.names.job).size());
}

// ---- the emulator's answers to a bare client ---------------------------------------------------

// A client in place of the program: a datagram socket and a listening port for the connection back.
class Client {
 public:
  Client() : udp_(bound_socket(SOCK_DGRAM, "127.0.0.1")), listen_(bound_socket(SOCK_STREAM, "127.0.0.1")) {
    listen(listen_, 4);
  }
  ~Client() {
    close(udp_);
    close(listen_);
  }
  std::string request(const char *job) const {
    unsigned char dg[wire::kRequestSize];
    wire::encode_queue_request({"client", job, "LPT1", static_cast<uint16_t>(local_port(listen_)), 2, 0}, dg);
    return std::string(reinterpret_cast<char *>(dg), sizeof dg);
  }
  void send(const Emulator &emu, const std::string &dg) const {
    sockaddr_in to = address_of(emu.address(), kQueuePort);
    ASSERT_EQ(sendto(udp_, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(dg.size()));
  }
  // The datagrams that arrive: the first within first_ms milliseconds, each next one within
  // 200 milliseconds of the one before.
  std::vector<std::string> receive(int first_ms) const {
    std::vector<std::string> got;
    struct pollfd p = {udp_, POLLIN, 0};
    while (poll(&p, 1, got.empty() ? first_ms : 200) > 0) {
      char buf[256];
      ssize_t n = recv(udp_, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The address a connection back came from, or "" when none came within ms milliseconds.
  std::string connection_back(int ms) const {
    sockaddr_in peer = {};
    int fd = accept_within_ms(listen_, ms, &peer);
    if (fd < 0) return "";
    close(fd);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return ip;
  }

 private:
  int udp_, listen_;
};

// "type/reason" of each block, with the job it names.
std::vector<std::string> kinds(const std::vector<std::string> &blocks) {
  std::vector<std::string> out;
  for (const std::string &s : blocks) {
    if (s.size() != 70) {
      out.push_back(std::to_string(s.size()) + " bytes");
      continue;
    }
    wire::StatusBlock b = wire::decode_status_block(reinterpret_cast<const unsigned char *>(s.data()));
    char text[64];
    std::snprintf(text, sizeof text, "%x/%d %s entries %d pos %d", b.type, b.reason, b.names.job, b.entries,
                  b.port_pos);
    out.push_back(text);
  }
  return out;
}

TEST(EmulatorQueued, ScriptedAnswers) {
  struct Request {
    std::string send;                  // "" sends the job's request, otherwise these bytes
    std::vector<std::string> answers;  // kinds() of the blocks that come back
    bool back;                         // a connection back follows
  };
  struct Case {
    const char *script;
    std::vector<Request> requests;
  } cases[] = {
      {"deleted", {{"", {"40/0 j1 entries 1 pos 1", "c0/0 j1 entries 0 pos 0"}, false}}},
      {"info",
       {{"", {"40/0 j1 entries 1 pos 1", "0/0 j1 entries 2 pos 2"}, false},
        {"", {"40/0 j1 entries 1 pos 1"}, true},
        {"", {"40/0 j1 entries 1 pos 1"}, true}}},
      {"silent,reject:7",
       {{"", {}, false}, {"", {"80/7 j1 entries 0 pos 0"}, false}, {"", {"80/7 j1 entries 0 pos 0"}, false}}},
      {"queued", {{"short", {"80/15  entries 0 pos 0"}, false}, {"", {"40/0 j1 entries 1 pos 1"}, true}}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    Emulator emu(dir, {"-Q", c.script});
    ASSERT_TRUE(emu.started());
    Client client;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const Request &r = c.requests[i];
      client.send(emu, r.send.empty() ? client.request("j1") : r.send);
      EXPECT_EQ(kinds(client.receive(r.answers.empty() ? 300 : 5000)), r.answers) << c.script << ", request " << i + 1;
      EXPECT_EQ(client.connection_back(r.back ? 5000 : 100), r.back ? emu.address() : "")
          << c.script << ", request " << i + 1 << ": connected back from the emulator's own address";
    }
    RunResult e = emu.stop();
    EXPECT_EQ(e.exit_status, 0) << e.out << e.err;
    EXPECT_EQ(count_of(e.out, "tpfemu: queue request "), static_cast<int>(c.requests.size())) << e.out;
  }
}

}  // namespace

namespace {

// Fault lists the emulator refuses (exit status 2), and one it takes whose summary line names the
// fault and what came of it.
TEST(EmulatorFaults, FaultListsAndTheSummaryLine) {
  for (const char *bad :
       {"", "bogus", "close:", "close:-1", "reset:x", "stall", "stall:1:0", "greet:", "ok,", "urgent:1", "pollclose"}) {
    RunResult r = run(bin_path("tpfemu"), {"-F", bad, "-t", "1"});
    EXPECT_EQ(r.exit_status, 2) << bad;
  }
  TempDir dir;
  Child emu(bin_path("tpfemu"), {"-w", dir.file("port"), "-F", "ok,reset:3", "-n", "2", "-t", "30"}, "", dir.path());
  ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("port")); }, 10));
  const std::string port = std::to_string(std::stoi(read_file(dir.file("port"))));
  for (int i = 0; i < 2; ++i)
    run(bin_path("tpfeed_t"), {"127.0.0.1", "job1", "-pc", port, "-ld", "lognm=" + dir.file("job.log")}, "abcdef",
        dir.path());
  RunResult e = emu.wait(20);
  EXPECT_EQ(e.exit_status, 0) << e.out;
  EXPECT_TRUE(std::regex_search(e.out, std::regex("connection 1 from [0-9.:]+: 7 bytes received in [0-9.]+ s\n")))
      << e.out;
  EXPECT_TRUE(std::regex_search(
      e.out,
      std::regex(
          "connection 2 from [0-9.:]+: 3 bytes received in [0-9.]+ s \\(fault reset:3: reset after 3 bytes\\)\n")))
      << e.out;
}

}  // namespace
