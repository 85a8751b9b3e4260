// The spooler backend: device URIs and the tpfeed command line made from them, the exit-code
// mapping, the job log turned into spooler messages, and the backend program run end to end
// (tpfeed-backend_t runs this build's tpfeed_t) against the fake server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/device_uri.h"
#include "backend/job_report.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

using Words = std::vector<std::string>;

struct GoodUri {
  const char *uri;
  bool direct;
  const char *name;
  const char *port;
  Words options;
};

TEST(BackendUri, AcceptsBothFormsWithOrWithoutSlashAndQuery) {
  const GoodUri cases[] = {
      {"tpfeed://lp0", false, "lp0", "", {}},
      {"tpfeed://lp0/", false, "lp0", "", {}},
      {"TPFEED://lp0/", false, "lp0", "", {}},
      {"tpfeed://lp0/?pi=5&service=LPT1", false, "lp0", "", {"pi=5", "service=LPT1"}},
      {"tpfeed://lp0?pi=5", false, "lp0", "", {"pi=5"}},
      {"tpfeed://lp0/?", false, "lp0", "", {}},
      {"tpfeed://lp0/?&pi=-3&&", false, "lp0", "", {"pi=-3"}},
      {"tpfeed://10.1.2.3:9100", true, "10.1.2.3", "9100", {}},
      {"tpfeed://print-srv.example_1:0515/", true, "print-srv.example_1", "515", {}},
      {"tpfeed://10.1.2.3:9100/?text=disable", true, "10.1.2.3", "9100", {"-text"}},
      {"tpfeed://h:1/?text=enable&ld=keep&tc=disable&q=disable", true, "h", "1",
       {"text=enable", "-ld", "-tc", "-q"}},
      {"tpfeed://h:65535/?retry=-1&cd=3&phyport=65535&pt=%07&dd=x", true, "h", "65535",
       {"retry=-1", "cd=3", "phyport=65535", "pt=\x07", "dd=x"}},
      // Values are percent-decoded byte for byte; "+" stays a plus sign.
      {"tpfeed://lp0/?ps=%1BE%20a+b%3a&pr=%ff%25", false, "lp0", "",
       {std::string("ps=\x1b") + "E a+b:", "pr=\xff%"}},
      {"tpfeed://lp0/?pi=1&pi=2", false, "lp0", "", {"pi=1", "pi=2"}},
  };
  for (const GoodUri &c : cases) {
    SCOPED_TRACE(c.uri);
    DeviceTarget t;
    std::string error;
    ASSERT_TRUE(parse_device_uri(c.uri, t, error)) << error;
    EXPECT_EQ(t.direct, c.direct);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.options, c.options);
  }
}

TEST(BackendUri, RefusesAnythingOutsideTheFormsAndTheAllowList) {
  const std::string long_name(77, 'a');
  const struct {
    std::string uri;
    const char *reason;  // part of the error text
  } cases[] = {
      {"socket://h:9100", "does not begin with tpfeed://"},
      {"tpfeed:/h:9100", "does not begin with tpfeed://"},
      {"tpfeed://", "names no printer name"},
      {"tpfeed:///?pi=5", "names no printer name"},
      {"tpfeed://:9100", "names no host"},
      {"tpfeed://h:", "port"},
      {"tpfeed://h:0", "port"},
      {"tpfeed://h:65536", "port"},
      {"tpfeed://h:12a", "port"},
      {"tpfeed://h:1:2", "port"},
      {"tpfeed://user@h:9100", "user name"},
      {"tpfeed://[::1]:9100", "IPv4"},
      {"tpfeed://lp%30", "only letters"},
      {"tpfeed://lp 0", "only letters"},
      {"tpfeed://" + long_name, "longer than 76"},
      {"tpfeed://lp0/queue", "no path"},
      {"tpfeed://lp0//?pi=5", "no path"},
      {"tpfeed://lp0/?pi=5#x", "fragment"},
      {"tpfeed://lp0/?filter=%2Fbin%2Fsh", "\"filter\" is not supported"},
      {"tpfeed://lp0/?log=%2Fx", "\"log\" is not supported"},
      {"tpfeed://lp0/?lognm=%2Fx", "\"lognm\" is not supported"},
      {"tpfeed://lp0/?-ld=keep", "\"-ld\" is not supported"},
      {"tpfeed://lp0/?PI=5", "\"PI\" is not supported"},
      {"tpfeed://lp0/?pi", "has no value"},
      {"tpfeed://lp0/?pi=", "whole number"},
      {"tpfeed://lp0/?pi=5x", "whole number"},
      {"tpfeed://lp0/?retry=1234567890", "whole number"},
      {"tpfeed://lp0/?cd=%205", "whole number"},
      {"tpfeed://lp0/?phyport=-1", "0 to 65535"},
      {"tpfeed://lp0/?phyport=65536", "0 to 65535"},
      {"tpfeed://lp0/?ps=a%00b", "bad %-escape"},
      {"tpfeed://lp0/?ps=%zz", "bad %-escape"},
      {"tpfeed://lp0/?ps=%4", "bad %-escape"},
      {"tpfeed://lp0/?pt=0123456789", "1 to 9 characters"},
      {"tpfeed://lp0/?service=", "1 to 79 characters"},
      {"tpfeed://lp0/?text=binary", "enable or disable"},
      {"tpfeed://lp0/?ld=yes", "keep"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    DeviceTarget t;
    std::string error;
    EXPECT_FALSE(parse_device_uri(c.uri, t, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  DeviceTarget t;
  std::string error;
  EXPECT_TRUE(parse_device_uri("tpfeed://" + std::string(76, 'a'), t, error)) << error;
  EXPECT_TRUE(parse_device_uri("tpfeed://lp0/?ps=" + std::string(39, 'x'), t, error)) << error;
  EXPECT_FALSE(parse_device_uri("tpfeed://lp0/?ps=" + std::string(40, 'x'), t, error));
}

TEST(BackendUri, CommandLinePutsTheLogFolderBeforeTheUriOptions) {
  DeviceTarget t;
  std::string error;
  ASSERT_TRUE(parse_device_uri("tpfeed://lp0/?pi=5&service=LPT1", t, error));
  EXPECT_EQ(tpfeed_arguments("/x/tpfeed", t, "42", "/tmp/d"),
            (Words{"/x/tpfeed", "lp0", "42", "log=/tmp/d", "pi=5", "service=LPT1"}));
  ASSERT_TRUE(parse_device_uri("tpfeed://10.1.2.3:9100/?text=disable", t, error));
  EXPECT_EQ(tpfeed_arguments("/x/tpfeed", t, "7", "/tmp/d"),
            (Words{"/x/tpfeed", "10.1.2.3", "7", "-pc", "9100", "log=/tmp/d", "-text"}));
}

// A real wait status: a child that exits with code, or (code < 0) is killed by -code.
int status_of(int code) {
  pid_t pid = fork();
  if (pid == 0) {
    if (code < 0) kill(getpid(), -code);
    _exit(code < 0 ? 99 : code);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST(BackendExit, MapsTpfeedStatusesAndNeverStopsACancelledJob) {
  const struct {
    int code;
    bool cancelled;
    int expected;
  } cases[] = {
      {0, false, kBackendOk},
      {1, false, kBackendFailed},
      {2, false, kBackendStop},
      {3, false, kBackendFailed},
      {-SIGKILL, false, kBackendFailed},
      {0, true, kBackendOk},
      {1, true, kBackendCancel},
      {2, true, kBackendCancel},
      {-SIGTERM, true, kBackendCancel},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.cancelled ? " cancelled" : ""));
    EXPECT_EQ(backend_exit_code(status_of(c.code), c.cancelled), c.expected);
  }
}

TEST(BackendReport, TurnsAJobLogIntoMessagesWhateverTheReadSizes) {
  const std::string log =
      "In tpfeed (REV=V4.03a: SYSV SOCK  LING=1) Jan  1 00:00:00 2030\n"
      "TCP/IP INTERFACE=SOCKETS\n"
      "00:00:00 Printer Name is lp=p1\n"
      "\t\t Printcap file: printcap\n"
      "         Max Retries: 399.\n"
      "         Connecting to Server: 127.0.0.1, Port: 9100\n"
      "00:00:00 Connect failed. errno = 111.\n"
      "00:00:01 Connection Established\n"
      "00:00:01 Polling printer\n"
      "00:00:01 Sending Data...\n"
      "00:00:01 Polling printer @ offset 12\n"
      "00:00:02 Transfer complete (12 bytes in 1 seconds)\n"
      "00:00:02 Remote print complete\n";
  const std::string expected =
      "DEBUG: In tpfeed (REV=V4.03a: SYSV SOCK  LING=1) Jan  1 00:00:00 2030\n"
      "DEBUG: TCP/IP INTERFACE=SOCKETS\n"
      "DEBUG: 00:00:00 Printer Name is lp=p1\n"
      "DEBUG: \t\t Printcap file: printcap\n"
      "DEBUG:          Max Retries: 399.\n"
      "DEBUG:          Connecting to Server: 127.0.0.1, Port: 9100\n"
      "INFO: Connecting to Server: 127.0.0.1, Port: 9100\n"
      "STATE: +connecting-to-device\n"
      "DEBUG: 00:00:00 Connect failed. errno = 111.\n"
      "INFO: Connect failed. errno = 111.\n"
      "DEBUG: 00:00:01 Connection Established\n"
      "INFO: Connection Established\n"
      "STATE: -connecting-to-device\n"
      "DEBUG: 00:00:01 Polling printer\n"
      "INFO: Polling printer\n"
      "DEBUG: 00:00:01 Sending Data...\n"
      "INFO: Sending Data...\n"
      "DEBUG: 00:00:01 Polling printer @ offset 12\n"
      "DEBUG: 00:00:02 Transfer complete (12 bytes in 1 seconds)\n"
      "INFO: Transfer complete (12 bytes in 1 seconds)\n"
      "DEBUG: 00:00:02 Remote print complete\n"
      "INFO: Remote print complete\n";
  for (size_t chunk : {size_t{1}, size_t{7}, log.size()}) {
    SCOPED_TRACE(chunk);
    LogReport r;
    std::string out;
    for (size_t i = 0; i < log.size(); i += chunk)
      r.feed(log.data() + i, std::min(chunk, log.size() - i), out);
    r.finish(out);
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(r.saw_fatal());
  }
}

TEST(BackendReport, FatalLinesBecomeErrorsAndAnUnfinishedConnectIsClosed) {
  LogReport r;
  std::string out;
  const std::string log =
      "         Connecting to Server: 127.0.0.1, Port: 9\n"
      "00:00:-5 FATAL ERROR -  can't connect to the printer. retries exhausted\n"
      "100:00:00 FATAL ERROR - one blank\n"
      "FATAL ERROR -  not stamped\n"
      "00:00:03 Odd \x01\x7f\xc3\xa9\ttab";  // no newline: the run ended mid-line
  r.feed(log.data(), log.size(), out);
  r.finish(out);
  EXPECT_EQ(out,
            "DEBUG:          Connecting to Server: 127.0.0.1, Port: 9\n"
            "INFO: Connecting to Server: 127.0.0.1, Port: 9\n"
            "STATE: +connecting-to-device\n"
            "DEBUG: 00:00:-5 FATAL ERROR -  can't connect to the printer. retries exhausted\n"
            "ERROR: can't connect to the printer. retries exhausted\n"
            "DEBUG: 100:00:00 FATAL ERROR - one blank\n"
            "ERROR: one blank\n"
            "DEBUG: FATAL ERROR -  not stamped\n"
            "DEBUG: 00:00:03 Odd ????\ttab\n"
            "STATE: -connecting-to-device\n");
  EXPECT_TRUE(r.saw_fatal());
}

TEST(BackendProgram, EnvironmentOverrideOnlyForUnprivilegedAbsolutePaths) {
  EXPECT_EQ(choose_program("/opt/t/tpfeed", false, "/usr/sbin/tpfeed"), "/opt/t/tpfeed");
  EXPECT_EQ(choose_program("/opt/t/tpfeed", true, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
  EXPECT_EQ(choose_program("t/tpfeed", false, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
  EXPECT_EQ(choose_program("", false, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
  EXPECT_EQ(choose_program(nullptr, false, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
}

// ---- the backend program ------------------------------------------------------------------

// Sets DEVICE_URI for the backends started while it lives.
class DeviceUri {
 public:
  explicit DeviceUri(const std::string &uri) { setenv("DEVICE_URI", uri.c_str(), 1); }
  ~DeviceUri() { unsetenv("DEVICE_URI"); }
};

std::string backend() { return bin_path("tpfeed-backend_t"); }

bool has_line(const std::string &text, const std::string &line) {
  for (const std::string &l : lines_of(text))
    if (l == line) return true;
  return false;
}

bool has_line_starting(const std::string &text, const std::string &start) {
  for (const std::string &l : lines_of(text))
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// The private log folder named in the backend's "running" line.
std::string log_folder(const std::string &err) {
  size_t at = err.find("log=/tmp/tpfeed-backend.");
  if (at == std::string::npos) return "";
  size_t end = err.find_first_of(" \n", at);
  return err.substr(at + 4, end - at - 4);
}

// The path in the "job log is kept as" line, or "".
std::string kept_log(const std::string &err) {
  const std::string head = "DEBUG: tpfeed's job log is kept as ";
  for (const std::string &l : lines_of(err))
    if (l.rfind(head, 0) == 0) return l.substr(head.size());
  return "";
}

TEST(BackendRun, DiscoveryLineAndUsage) {
  RunResult r = run(backend(), {});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "network tpfeed \"Unknown\" \"tpfeed network print server\"\n");
  r = run(backend(), {"1", "user", "title"});
  EXPECT_EQ(r.exit_status, kBackendFailed);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
}

TEST(BackendRun, BadUriOptionStopsTheQueueWithAnErrorLine) {
  DeviceUri uri("tpfeed://127.0.0.1:9100/?pi=5&filter=x");
  RunResult r = run(backend(), {"1", "user", "title", "1", ""}, "data");
  EXPECT_EQ(r.exit_status, kBackendStop);
  EXPECT_TRUE(has_line_starting(r.err, "ERROR: the device URI option \"filter\" is not supported"));
  EXPECT_EQ(log_folder(r.err), "");  // refused before anything ran
}

TEST(BackendRun, FileIsSentOncePerCopyAndNothingIsLeftBehind) {
  FakeServer srv;
  TempDir dir;
  write_file(dir.file("job"), "a\nb\n");
  DeviceUri uri("tpfeed://127.0.0.1:" + srv.port_str() + "/");
  RunResult r = run(backend(), {"42", "user", "title; rm -rf x", "2", "opt=$(x)", dir.file("job")});
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(2));
  EXPECT_EQ(srv.connections(), 2);
  EXPECT_EQ(srv.received(0), "a\n\rb\n\r\f");
  EXPECT_EQ(srv.received(1), "a\n\rb\n\r\f");
  EXPECT_TRUE(has_line(r.err, "STATE: +connecting-to-device"));
  EXPECT_TRUE(has_line(r.err, "INFO: Connection Established"));
  EXPECT_TRUE(has_line(r.err, "STATE: -connecting-to-device"));
  EXPECT_TRUE(has_line(r.err, "INFO: Remote print complete"));
  EXPECT_FALSE(has_line_starting(r.err, "ERROR:"));
  EXPECT_EQ(r.err.find("rm -rf"),
            std::string::npos);  // title and job options stay off the command line
  EXPECT_EQ(r.err.find("opt="), std::string::npos);
  std::string folder = log_folder(r.err);
  ASSERT_NE(folder, "");
  EXPECT_FALSE(file_exists(folder));
  EXPECT_EQ(kept_log(r.err), "");  // the log of a successful job is deleted
}

TEST(BackendRun, BinaryModeFromStandardInputIsSentOnceWhole) {
  FakeServer srv;
  DeviceUri uri("tpfeed://127.0.0.1:" + srv.port_str() + "/?text=disable");
  std::string data("\x00\x1b\n\xff", 4);
  for (unsigned i = 0; data.size() < 300000; ++i)
    data += static_cast<char>(i * 7919u % 251u);  // more than a pipe holds
  RunResult r = run(backend(), {"43", "user", "title", "3", ""}, data);
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.received(0), data + "\x04");
}

TEST(BackendRun, PrintcapNameKeepsThePrintcapLogSettingsAndIsFollowedAfterTheRename) {
  FakeServer srv;
  TempDir dir;
  write_file(dir.file("printcap"),
             "p1|test printer:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                 ":tpfd_lognm=" + dir.file("job.log") + ":tpfd_ld=keep:\n");
  DeviceUri uri("tpfeed://p1");
  RunResult r = run(backend(), {"44", "user", "title", "1", ""}, "x\n", dir.path());
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "x\n\r\f");
  // The log went to the printcap's name and stayed there; its lines after the rename still
  // reached the spooler.
  EXPECT_NE(read_file(dir.file("job.log")).find("Remote print complete"), std::string::npos);
  EXPECT_TRUE(has_line(r.err, "INFO: Remote print complete")) << r.err;
  EXPECT_EQ(kept_log(r.err), "");
}

TEST(BackendRun, LogCopiedToAnotherFileSystemIsStillFollowed) {
  struct stat tmp_st, shm_st;
  if (stat("/tmp", &tmp_st) != 0 || stat("/dev/shm", &shm_st) != 0 ||
      tmp_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system other than /tmp's";
  char shm[] = "/dev/shm/tpfeed-backend-test.XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  const std::string log = std::string(shm) + "/job.log";
  FakeServer srv;
  TempDir dir;
  // No "_ld=keep": the successful job deletes its log, and the backend must still see its end.
  write_file(dir.file("printcap"), "p2:\\\n\t:lp=p2:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                                       ":tpfd_lognm=" + log + ":\n");
  DeviceUri uri("tpfeed://p2/");
  RunResult r = run(backend(), {"48", "user", "title", "1", ""}, "y\n", dir.path());
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  EXPECT_TRUE(has_line(r.err, "DEBUG: \t\t log file renamed to " + log)) << r.err;
  EXPECT_TRUE(has_line(r.err, "INFO: Remote print complete")) << r.err;
  EXPECT_EQ(r.err.find("In tpfeed_t"), r.err.rfind("In tpfeed_t"));  // no line read twice
  EXPECT_FALSE(file_exists(log));
  rmdir(shm);
}

TEST(BackendRun, UnknownPrinterStopsTheQueueWithTheReason) {
  TempDir dir;
  write_file(dir.file("printcap"), "other:\\\n\t:lp=other:tpfd_n=127.0.0.1:tpfd_p=9:\n");
  DeviceUri uri("tpfeed://nosuch/");
  RunResult r = run(backend(), {"45", "user", "title", "1", ""}, "x", dir.path());
  EXPECT_EQ(r.exit_status, kBackendStop);
  EXPECT_TRUE(has_line(r.err, "ERROR: get_server_info: No printcap or print data entry for device"))
      << r.err;
  std::string kept = kept_log(r.err);  // a failed job keeps its log, where tpfeed keeps it
  ASSERT_NE(kept, "");
  EXPECT_EQ(kept.rfind("/tmp/tpfd", 0), 0u);
  EXPECT_NE(read_file(kept).find("No printcap or print data entry"), std::string::npos);
  unlink(kept.c_str());
}

TEST(BackendRun, RefusedPortFailsWithTheReasonAfterTheRetries) {
  ClosedPort port;
  DeviceUri uri("tpfeed://127.0.0.1:" + port.port_str() + "/?retry=0");
  RunResult r = run(backend(), {"46", "user", "title", "1", ""}, "x");
  EXPECT_EQ(r.exit_status, kBackendFailed);
  EXPECT_TRUE(has_line_starting(r.err, "INFO: Connect failed. errno = "));
  EXPECT_TRUE(has_line(r.err, "ERROR: can't connect to the printer. retries exhausted")) << r.err;
  EXPECT_TRUE(has_line(r.err, "STATE: -connecting-to-device"));
  std::string kept = kept_log(r.err);
  ASSERT_NE(kept, "");
  unlink(kept.c_str());
}

TEST(BackendRun, CancelDuringTheConnectBackOffReachesTpfeed) {
  ClosedPort port;
  TempDir dir;
  write_file(dir.file("job"), "x\n");
  DeviceUri uri("tpfeed://127.0.0.1:" + port.port_str() + "/?retry=20");
  Child c(backend(), {"47", "user", "title", "3", "", dir.file("job")}, "");
  usleep(1500 * 1000);  // first failure at once, then a 1-second and a 2-second pause
  c.signal(SIGTERM);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.exit_status, kBackendCancel) << r.err;
  EXPECT_LT(r.seconds, 4.0);
  EXPECT_TRUE(has_line(r.err, "ERROR: Received SIGTERM signal.")) << r.err;
  EXPECT_EQ(r.err.find("copy 2 of 3"), std::string::npos);  // no further copy is started
  std::string folder = log_folder(r.err);
  ASSERT_NE(folder, "");
  EXPECT_FALSE(file_exists(folder));
  std::string kept = kept_log(r.err);
  ASSERT_NE(kept, "");
  EXPECT_NE(read_file(kept).find("Received SIGTERM signal."), std::string::npos);
  unlink(kept.c_str());
}

}  // namespace
