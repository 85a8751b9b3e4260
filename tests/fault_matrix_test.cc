// The fault matrix: the real program against a scripted server while things go wrong — refused
// and reset connections, a server that closes or stops reading, a silent or vanishing printer
// during a poll, SIGTERM at each stage, a log that cannot be written, odd printcap files and odd
// standard input. Each row checks the exit status, the log's lines and the bytes the server got.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

// Lines of text, 60 characters each.
std::string text_lines(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "line " + std::to_string(i) + " " + std::string(50, static_cast<char>('a' + i % 26)) + "\n";
  return s;
}

// The last line of a log, without its newline.
std::string last_line(const std::string &log) {
  std::vector<std::string> l = lines_of(log);
  return l.empty() ? "" : l.back();
}

std::vector<std::string> job_args(const TempDir &dir, const std::string &port, std::vector<std::string> words) {
  std::vector<std::string> a = {"127.0.0.1", "job1", "-pc", port, "-ld", "lognm=" + dir.file("job.log")};
  a.insert(a.end(), words.begin(), words.end());
  return a;
}

// ---- the connection ----------------------------------------------------------------------------

// Refused twice, accepted on the third try: two logged failures, pauses of 1 and 2 seconds, and the
// whole stream on the connection that was made.
TEST(FaultMatrix, RefusedTwiceThenAcceptedOnTheThirdTry) {
  FakeServer srv(ConnScript(), Listen::kLater);  // refuses connections until listen_now()
  TempDir dir;
  const std::string input = text_lines(100);
  Child c(bin_path("tpfeed_t"), job_args(dir, srv.port_str(), {"retry=5"}), input, dir.path());
  const std::string refused = "Connect failed. errno = " + std::to_string(ECONNREFUSED) + ".\n";
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(dir.file("job.log")), refused) >= 2; }));
  srv.listen_now();
  RunResult r = c.wait(30);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_GE(r.seconds, 3);  // 1 + 2 seconds of pauses
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_EQ(count_of(log, "TT " + refused), 2) << log;
  EXPECT_NE(log.find("TT " + refused + "TT Connection Established\n"), std::string::npos) << log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), wire_form_text(input));
}

// The server resets the first connection during the stability wait: one "Stability read failed"
// line, a pause, and the second connection carries the whole stream; the first got nothing.
TEST(FaultMatrix, ResetDuringTheStabilityWait) {
  FakeServer srv({ConnScript().reset(), ConnScript()});
  const std::string input = text_lines(50);
  JobRun j = run_job(srv.port_str(), {"cd=1", "retry=3"}, input);
  EXPECT_EQ(j.res.exit_status, 0);
  ASSERT_TRUE(srv.wait_done(2));
  EXPECT_EQ(srv.connections(), 2);
  EXPECT_EQ(srv.received(0), "");
  EXPECT_EQ(srv.received(1), wire_form_text(input));
  std::string log = unstamp(j.log);
  EXPECT_EQ(count_of(log, "TT Stability read failed. errno = " + std::to_string(ECONNRESET) + ".\n"), 1) << log;
  EXPECT_EQ(count_of(log, "Connect failed"), 0) << log;
  EXPECT_NE(log.find("TT Remote print complete\n"), std::string::npos) << log;
}

// The server closes after half the data: the job ends with status 1 and a fatal-error line of the
// broken connection; the server holds exactly the first half of the stream. A job small enough to
// be taken whole into the socket buffers is caught by the delivery check at its end.
TEST(FaultMatrix, ServerClosesAfterHalfTheData) {
  for (size_t size : {size_t{16} << 20, size_t{300000}, size_t{1}}) {
    const std::string input = random_bytes(size, 1);
    const std::string want = wire_form_binary(input);
    const long half = static_cast<long>(want.size() / 2);
    FakeServer srv(ConnScript().close_after(half));
    JobRun j = run_job(srv.port_str(), {"-text"}, input);
    EXPECT_EQ(j.res.exit_status, 1) << size;
    ASSERT_TRUE(srv.wait_done(1));
    EXPECT_EQ(srv.received(0), want.substr(0, static_cast<size_t>(half))) << size;
    std::string last = unstamp(last_line(j.log) + "\n");
    EXPECT_TRUE(last == "TT FATAL ERROR -  circuit apparently dropped\n" ||
                last == "TT FATAL ERROR -  write failed\n" || last.starts_with("TT FATAL ERROR -  delivery failed: "))
        << size << "\n"
        << j.log;
    EXPECT_EQ(j.log.find("Remote print complete"), std::string::npos) << size;
  }
}

// The server stops reading for 2.5 seconds: the job waits in the transfer (no "Transfer complete"
// while the server waits), then completes when it reads again, with nothing lost or doubled. (A
// cancel while it waits: the cancel tests.)
TEST(FaultMatrix, ServerStopsReadingThenReadsAgain) {
  const std::string input = random_bytes(16 << 20, 2);
  const std::string want = wire_form_binary(input);
  FakeServer srv(ConnScript().pause_after(64 << 10, 2500));
  TempDir dir;
  Child c(bin_path("tpfeed_t"), job_args(dir, srv.port_str(), {"-text"}), input, dir.path());
  ASSERT_TRUE(wait_until([&] { return srv.received(0).size() >= (64u << 10); }));
  // The job has filled the socket buffers and waits for room while the server does not read.
  ASSERT_TRUE(wait_until([&] { return blocked_syscall(c.pid()) == SYS_ppoll; }, 2));
  std::string during = read_file(dir.file("job.log"));
  EXPECT_NE(during.find("Sending Data...\n"), std::string::npos) << during;
  EXPECT_EQ(during.find("Transfer complete"), std::string::npos) << during;
  RunResult r = c.wait(60);
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_TRUE(srv.received(0) == want) << srv.received(0).size() << " bytes received, " << want.size() << " sent";
  std::string log = read_file(dir.file("job.log"));
  EXPECT_NE(log.find("Transfer complete (" + std::to_string(want.size()) + " bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("Remote print complete\n"), std::string::npos) << log;
}

// ---- polling ------------------------------------------------------------------------------------

// The printer stays silent for the first two poll strings: the poll string is sent again after each
// second of silence, and the third is answered; then the data follows.
TEST(FaultMatrix, PrinterSilentDuringAPollRepeatsThePollString) {
  FakeServer srv(ConnScript().on_poll("?").silence().silence().answer({{"OK"}}));
  JobRun j = run_job(srv.port_str(), {"ps=?", "pr=OK", "pi=-1"}, "a\n");
  EXPECT_EQ(j.res.exit_status, 0);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.polls_seen(0), 3);
  EXPECT_EQ(srv.received(0), "???a\n\r\f");
  std::string log = unstamp(j.log);
  EXPECT_NE(log.find("TT Polling printer\nTT Sending Data...\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("poll failed"), std::string::npos) << log;
}

// The printer's connection closes during the poll: the poll fails for good, with retries left,
// and no data goes into the ended connection.
TEST(FaultMatrix, PrinterClosingDuringAPoll) {
  FakeServer srv(ConnScript().on_poll("?").close_after(1));
  JobRun j = run_job(srv.port_str(), {"ps=?", "pr=OK", "pi=-1", "retry=3"}, text_lines(2000));
  EXPECT_EQ(j.res.exit_status, 1);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "?");
  std::string log = unstamp(j.log);
  EXPECT_NE(log.find("TT Polling printer\nTT FATAL ERROR -  poll failed\nTT FATAL ERROR -  printer poll failed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(unstamp(last_line(j.log) + "\n"), "TT FATAL ERROR -  printer poll failed\n") << j.log;
}

// ---- SIGTERM before the connection ---------------------------------------------------------------

// During the printcap lookup SIGTERM keeps its default action: the process dies of the signal at
// once, with no line of its own. The test holds the lookup in its open of the printcap.
TEST(FaultMatrix, SigtermDuringThePrintcapLookupKillsAtOnce) {
  TempDir dir;
  write_file(dir.file("printcap"), "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=9:\n");
  HeldOpen hold(dir, "printcap");
  Child c(bin_path("tpfeed_t"), {"p1", "job1", "-ld", "lognm=" + dir.file("job.log")}, "a\n", dir.path(), hold.env());
  ASSERT_TRUE(hold.wait());
  c.signal(SIGTERM);
  RunResult r = c.wait(10);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_LT(r.seconds, 5);
  std::string log = read_file(dir.file("job.log"));
  EXPECT_EQ(log.find("SIGTERM"), std::string::npos) << log;
  EXPECT_EQ(unstamp(last_line(log) + "\n"), "TT Printer Name is lp=p1\n") << log;
}

// Reads a process's state letter from /proc ('\0' when the process is gone).
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '\0' : stat[close_paren + 2];
}

// SIGTERM while the filter's output file is on disk: while the filter runs, and in a pause between
// connection attempts once it has finished. The job is cancelled with status 2 and its fatal-error
// line stands on a line of its own; the output file is removed and the filter command is stopped too.
struct FilterOutputCase {
  const char *filter;  // the filter script's commands after the one that writes its pid to filter.pid
  std::vector<std::string> words;  // after filter=
  const char *wait_for;            // the log text that shows the job has reached the stage
  int wait_s, max_seconds;         // how long the test waits for the job's end, and its longest time
  const char *before_fatal;        // a pattern for what the log has before the fatal-error line
};

void sigterm_with_filter_output(const FilterOutputCase &k) {
  ClosedPort port;
  TempDir dir;
  write_file(dir.file("filter.sh"), "#!/bin/sh\necho $$ > " + dir.file("filter.pid") + "\n" + k.filter, 0755);
  std::vector<std::string> args = {"127.0.0.1", "job1", "-pc", port.port_str(), "-ld", "lognm=" + dir.file("job.log"),
                                   "filter=" + dir.file("filter.sh")};
  args.insert(args.end(), k.words.begin(), k.words.end());
  Child c(bin_path("tpfeed_t"), args, "a\n", dir.path());
  ASSERT_TRUE(wait_until([&] { return read_file(dir.file("filter.pid")).find('\n') != std::string::npos; }));
  ASSERT_TRUE(wait_for_text(dir.file("job.log"), k.wait_for));
  pid_t filter = static_cast<pid_t>(std::stol(read_file(dir.file("filter.pid"))));
  std::string before = read_file(dir.file("job.log"));
  const std::string temp = filter_output_file(before);
  ASSERT_NE(temp, "") << before;
  ASSERT_TRUE(file_exists(temp));
  c.signal(SIGTERM);
  RunResult r = c.wait(k.wait_s);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_LT(r.seconds, k.max_seconds);
  EXPECT_FALSE(file_exists(temp));
  EXPECT_TRUE(wait_until([&] { char s = process_state(filter); return s == '\0' || s == 'Z'; }, 5))
      << "the filter command is still running";
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_TRUE(std::regex_search(
      log, std::regex(std::string(k.before_fatal) + "\nTT FATAL ERROR -  Received SIGTERM signal\\.\n$")))
      << log;
}

TEST(FaultMatrix, SigtermDuringTheFilterCancelsTheJob) {
  sigterm_with_filter_output({"exec sleep 30\n", {}, "Filter: ", 10, 10, "\nTT Filter: [^\n]*"});
}
// "-x" and what follows it go to the filter.
TEST(FaultMatrix, SigtermBeforeTheConnectionCancelsTheJob) {
  sigterm_with_filter_output({"exec cat\n", {"retry=-1", "-x"}, "Connect failed", 20, 15, ""});
}

// During a back-off pause between connection attempts: cancelled at once with status 2.
TEST(FaultMatrix, SigtermDuringAConnectPauseCancelsTheJob) {
  ClosedPort port;
  TempDir dir;
  Child c(bin_path("tpfeed_t"), job_args(dir, port.port_str(), {"retry=-1"}), "a\n", dir.path());
  ASSERT_TRUE(wait_for_text(dir.file("job.log"), "Connect failed"));
  double sent = now_seconds();
  c.signal(SIGTERM);
  RunResult r = c.wait(10);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_LT(now_seconds() - sent, 2);
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_TRUE(std::regex_search(log, std::regex("\nTT Connect failed[^\n]*\nTT FATAL ERROR -  Received SIGTERM "
                                                "signal\\.\n$")))
      << log;
}

// ---- the delivery check -----------------------------------------------------------------------------

// A system that cannot tell how much the server has acknowledged (the shim makes SIOCOUTQ fail):
// the log says so once, and the server's close is all that counts; a server that never closes
// fails the job after eof= seconds instead of holding it for ever.
TEST(FaultMatrix, AcknowledgementsThatCannotBeCounted) {
  struct Case {
    const char *what;
    std::vector<std::string> emu_faults;  // tpfemu -F
    const char *eof;
    int status;
    const char *last;  // the log's last line
  };
  const Case cases[] = {
      {"the server closes", {}, "eof=30", 0, "TT Remote print complete"},
      {"the server never closes", {"-F", "noclose"}, "eof=1", 1,
       "TT FATAL ERROR -  delivery failed: the server did not close within 1 s, and the system cannot tell whether "
       "it has every byte"},
      {"never closes, eof=0", {"-F", "noclose"}, "eof=0", 1,
       "TT FATAL ERROR -  delivery failed: the server did not close within 1 s, and the system cannot tell whether "
       "it has every byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> emu = {"-w", dir.file("port"), "-d", dir.path(), "-t", "60"};
    emu.insert(emu.end(), c.emu_faults.begin(), c.emu_faults.end());
    Child server(bin_path("tpfemu"), emu, "", dir.path());
    ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("port")); }, 10));
    const std::string port = std::to_string(std::stoi(read_file(dir.file("port"))));
    RunResult r = run(bin_path("tpfeed_t"), {"127.0.0.1", "job1", "-pc", port, "-ld", "lognm=" + dir.file("job.log"), c.eof},
                      "a\n", dir.path(), 30, with_syscall_shim({"TPFEED_SHIM_NO_SIOCOUTQ=1"}));
    server.signal(SIGTERM);
    server.wait(10);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_LT(r.seconds, 10);
    EXPECT_EQ(read_file(dir.file("conn-1.bin")), "a\n\r\f");
    const std::string log = unstamp(read_file(dir.file("job.log")));
    EXPECT_EQ(count_of(log, "TT The system cannot tell how much the server has acknowledged (Inappropriate ioctl for "
                            "device); waiting at most "),
              1)
        << log;
    EXPECT_EQ(last_line(log), c.last) << log;
  }
}

// ---- the log --------------------------------------------------------------------------------------

// Runs a job in a mount namespace of its own where /tmp is a small file system prepared by setup
// (shell commands), then prints "== rc N" and every file left in /tmp as "== file NAME" and its
// contents. Empty when this process may not make mount namespaces (not root).
bool private_tmp_allowed() {
  static const bool ok = run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}).exit_status == 0;
  return ok;
}

RunResult run_with_private_tmp(const std::string &setup, const std::string &prog, std::vector<std::string> args,
                               const std::string &input) {
  // The program is opened before /tmp is covered (the checkout may itself live under /tmp) and run
  // through that descriptor.
  std::string script = "set -e\nexec 9<\"$1\"\nshift\n" + setup +
                       "\nset +e\n/proc/self/fd/9 \"$@\"\necho \"== rc $?\"\n"
                       "for f in /tmp/*; do [ -f \"$f\" ] && [ \"$f\" != /tmp/fill ] && { echo \"== file $f\"; "
                       "cat \"$f\"; }; done\nexit 0\n";
  std::vector<std::string> a = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", bin_path(prog)};
  a.insert(a.end(), args.begin(), args.end());
  return run("/usr/bin/unshare", a, input, "/", 60);
}

// The section of out after "== file PATH\n", up to the next "== " line.
std::string dumped_file(const std::string &out, const std::string &path) {
  size_t at = out.find("== file " + path + "\n");
  if (at == std::string::npos) return "";
  at = out.find('\n', at) + 1;
  size_t end = out.find("\n== ", at - 1);
  return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// No room for a new file in the log's folder: the job logs into the fallback file left there by an
// earlier job, completes, and leaves that file in place.
TEST(FaultMatrix, LogFolderFullOfFilesUsesTheFallbackLog) {
  if (!private_tmp_allowed()) GTEST_SKIP() << "needs a private mount namespace (root)";
  FakeServer srv;
  RunResult r = run_with_private_tmp("mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs /tmp\necho old > /tmp/tpfdlog",
                                     "tpfeed_t", {"127.0.0.1", "job1", "-pc", srv.port_str()}, "a\n");
  ASSERT_NE(r.out.find("== rc 0\n"), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "a\n\r\f");
  std::string log = unstamp(dumped_file(r.out, "/tmp/tpfdlog"));
  EXPECT_TRUE(std::regex_search(log, std::regex("^could not open file /tmp/tpfd[A-Za-z0-9]{6}\\.log\nIn ")) ||
              log.rfind("could not open file /tmp/tpfdlog\nIn ", 0) == 0)
      << r.out;
  EXPECT_NE(log.find("         Log disposal disabled\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TT Remote print complete\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("old"), std::string::npos) << "the fallback is truncated first";
}

// The log's folder is read-only: neither the job's log nor the fallback can be made, so the lines
// go to standard error, and the job still prints.
TEST(FaultMatrix, LogFolderReadOnlyLogsToStandardError) {
  if (!private_tmp_allowed()) GTEST_SKIP() << "needs a private mount namespace (root)";
  FakeServer srv;
  RunResult r = run_with_private_tmp("mount -t tmpfs -o ro tmpfs /tmp", "tpfeed_t",
                                     {"127.0.0.1", "job1", "-pc", srv.port_str()}, "a\n");
  ASSERT_NE(r.out.find("== rc 0\n"), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "a\n\r\f");
  EXPECT_EQ(r.out.find("== file"), std::string::npos) << r.out;
  std::string err = unstamp(r.err);
  EXPECT_EQ(err.rfind("could not open file ", 0), 0u) << r.err;
  EXPECT_NE(err.find("TT Connection Established\n"), std::string::npos) << r.err;
  EXPECT_NE(err.find("TT Remote print complete\n"), std::string::npos) << r.err;
}

// The log sits on a full disk: one page is left, the lines beyond it are lost, and the job prints
// every byte all the same (data dumps on, so the log would be many pages long).
TEST(FaultMatrix, LogOnAFullDiskLosesLinesButTheJobPrints) {
  if (!private_tmp_allowed()) GTEST_SKIP() << "needs a private mount namespace (root)";
  FakeServer srv;
  const std::string input = text_lines(400);
  RunResult r = run_with_private_tmp("mount -t tmpfs -o size=8k tmpfs /tmp\nhead -c 4096 /dev/zero > /tmp/fill",
                                     "tpfeed_hexdump", {"127.0.0.1", "job1", "-pc", srv.port_str(), "-ld"}, input);
  ASSERT_NE(r.out.find("== rc 0\n"), std::string::npos) << r.out.substr(0, 2000) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_TRUE(srv.received(0) == wire_form_text(input));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("== file (/tmp/tpfd[A-Za-z0-9]{6}\\.log)\n"))) << r.out;
  std::string log = dumped_file(r.out, m[1].str());
  EXPECT_EQ(log.rfind("In ", 0), 0u) << log.substr(0, 500);
  EXPECT_LE(log.size(), 4096u);
  EXPECT_GT(log.size(), 1000u);
  EXPECT_NE(log.find("Sending Data...\n"), std::string::npos);
  EXPECT_EQ(log.find("Remote print complete"), std::string::npos) << "that line should not have fitted";
}

// No room left in /tmp for the filter's temporary files, no inode or no block: a shortage that
// passes, so the job ends with status 1 (the spooler tries it again) in both filter modes, says
// why, and leaves no temporary file behind.
TEST(FaultMatrix, FullTmpForTheFilterIsATemporaryFailure) {
  if (!private_tmp_allowed()) GTEST_SKIP() << "needs a private mount namespace (root)";
  const std::string no_inode = "mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs /tmp\necho old > /tmp/tpfdlog";
  const std::string no_block = "mount -t tmpfs -o size=16k tmpfs /tmp\nhead -c 8192 /dev/zero > /tmp/fill";
  struct Case {
    const char *what;
    std::string setup;
    const char *prog;
    std::string input;
    const char *fatal;
  };
  const Case cases[] = {
      {"funny filter mode, no inode", no_inode, "tpfeed_funny", "header\f data\n", "Could not open header temp file"},
      {"funny filter mode, no block", no_block, "tpfeed_funny", std::string(65536, 'h') + "\f data\n",
       "Could not write header temp file"},
      {"one filter, no inode", no_inode, "tpfeed_t", "data\n", "Could not create filter temp file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer srv;
    RunResult r = run_with_private_tmp(c.setup, c.prog, {"127.0.0.1", "job1", "-pc", srv.port_str(), "filter=/bin/cat"},
                                       c.input);
    EXPECT_NE(r.out.find("== rc 1\n"), std::string::npos) << r.out.substr(0, 3000) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("== file (/tmp/tpfd[A-Za-z0-9]{6}\\.log|/tmp/tpfdlog)\n")))
        << r.out;
    const std::string log = unstamp(dumped_file(r.out, m[1].str()));
    EXPECT_NE(log.find("TT Temporary file: No space left on device\nTT FATAL ERROR -  " + std::string(c.fatal) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(r.out, "== file "), 1) << "only the log is left: " << r.out.substr(0, 3000);
    EXPECT_EQ(srv.connections(), 0);
  }
}

// ---- the printcap -----------------------------------------------------------------------------------

// A printcap that cannot be read (missing, a folder, something that is no plain file, or without
// read permission, which only holds back a user other than root): the job ends before
// connecting, with status 2, and the log says why. A FIFO is not waited on, nor a device read
// for ever.
TEST(FaultMatrix, UnreadablePrintcapEndsTheJobWithStatusTwo) {
  FakeServer srv;
  std::vector<std::pair<std::string, std::string>> kinds = {{"missing", "No such file or directory"},
                                                            {"folder", "Is a directory"},
                                                            {"FIFO", "not a regular file"},
                                                            {"link to /dev/zero", "not a regular file"}};
  if (geteuid() != 0) kinds.emplace_back("no permission", "Permission denied");
  for (const auto &[kind, why] : kinds) {
    TempDir dir;
    const std::string pc = dir.file("printcap");
    if (kind == "folder") {
      ASSERT_EQ(mkdir(pc.c_str(), 0755), 0);
    } else if (kind == "FIFO") {
      ASSERT_EQ(mkfifo(pc.c_str(), 0644), 0);
    } else if (kind == "link to /dev/zero") {
      ASSERT_EQ(symlink("/dev/zero", pc.c_str()), 0);
    } else if (kind == "no permission") {
      write_file(pc, "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n", 0);
    }
    RunResult r = run(bin_path("tpfeed_t"), {"p1", "job1", "-ld", "lognm=" + dir.file("job.log"), srv.port_str()},
                      "a\n", dir.path(), 20);
    EXPECT_EQ(r.exit_status, 2) << kind;
    std::string log = unstamp(read_file(dir.file("job.log")));
    EXPECT_NE(log.find("TT Cannot read printcap file printcap: " + why + "\n"), std::string::npos) << kind << "\n" << log;
    EXPECT_EQ(last_line(log), "TT FATAL ERROR -  get_server_info: No printcap or print data entry for device")
        << kind << "\n" << log;
  }
  EXPECT_EQ(srv.connections(), 0);
}

// A printcap of 5 MB with the entry last: found at its offset, and the job goes through quickly.
TEST(FaultMatrix, FiveMegabytePrintcapWithTheEntryLast) {
  FakeServer srv;
  TempDir dir;
  std::string pc;
  for (int i = 0; pc.size() < (5u << 20); ++i) {
    std::string n = std::to_string(i);
    pc += "p" + n + "|printer " + n + ":\\\n\t:lp=p" + n + ":tpfd_n=10.0.0.1:tpfd_p=9100:tpfd_ld=keep:\n";
  }
  const size_t offset = pc.size();
  pc += "last|the last one:\\\n\t:lp=last:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n";
  write_file(dir.file("printcap"), pc);
  RunResult r = run(bin_path("tpfeed_t"), {"last", "job1", "-ld", "lognm=" + dir.file("job.log")}, "a\n", dir.path(),
                    30);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_LT(r.seconds, 10);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "a\n\r\f");
  EXPECT_NE(read_file(dir.file("job.log")).find("\t\t Printcap position " + std::to_string(offset) + "\n"),
            std::string::npos);
}

// ---- standard input -------------------------------------------------------------------------------

// Standard input that gives nothing — a pipe already closed by its writer or no descriptor at all:
// the job connects, sends no byte and ends with status 0. Standard input that cannot be read (a
// folder) fails the job: the connection is reset and nothing is reported as printed.
TEST(FaultMatrix, StandardInputThatGivesNothing) {
  struct Case {
    const char *name;
    const char *redirect;  // for the shell that starts the program
    int status;
    const char *line;  // the log line that tells the outcome
  };
  for (const Case &c : {Case{"closed pipe", "", 0, "TT Remote print complete\n"},
                        Case{"no descriptor", "<&-", 0, "TT Remote print complete\n"},
                        Case{"folder", "< /", 1, "TT FATAL ERROR -  job data read failed: Is a directory, errno = 21\n"}}) {
    FakeServer srv;
    TempDir dir;
    std::vector<std::string> a = {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, bin_path("tpfeed_t")};
    for (const std::string &w : job_args(dir, srv.port_str(), {})) {
      a.push_back(w);
    }
    RunResult r = run("/bin/sh", a, "", dir.path(), 20);
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    ASSERT_TRUE(srv.wait_done(1)) << c.name;
    EXPECT_EQ(srv.received(0), "") << c.name;
    std::string log = unstamp(read_file(dir.file("job.log")));
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("TT Transfer complete (0 bytes in ") != std::string::npos, c.status == 0) << c.name << "\n" << log;
  }
}

}  // namespace
