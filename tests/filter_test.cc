// The filter stage inside a whole job: the real program runs filter scripts of the test over the
// job input and sends their output to a server on 127.0.0.1. Checks the command lines, the
// temporary files, the failures and their exit statuses, the length limit, that parameters reach
// the filter untouched by the shell, and SIGTERM while a filter runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

// The job's temporary files have fresh names of their own, "/tmp/tpfdXXXXXX" and a suffix: the
// filter output "/tmp/tpfdXXXXXX.tmp" has 19 characters.
const size_t kTempfileLength = 19;
const char kTempName[] = "/tmp/tpfd[A-Za-z0-9]{6}";

// A filter that writes its arguments, one "[word]" line each, into args_file and turns the
// lower-case letters of its input into capitals.
std::string upcase_script(const std::string &args_file) {
  return "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + args_file + "'\ntr a-z A-Z\n";
}

struct FilterRun {
  RunResult res;
  std::string log;  // unstamped
};

// Runs prog (-pc, port, log kept at dir/job.log) with filter= and the words after it.
FilterRun run_filter_job(const TempDir &dir, const std::string &port, const std::string &filter,
                         const std::vector<std::string> &params, const std::string &input,
                         const std::string &prog = "tpfeed_t", const std::string &extra = "retry=399") {
  std::vector<std::string> args = {"127.0.0.1", "job1", "-pc", port, "-ld", "lognm=" + dir.file("job.log"),
                                   extra, "filter=" + filter};
  if (!params.empty()) {
    args.push_back("-x");  // ends the options: every later word is a filter parameter
    args.insert(args.end(), params.begin(), params.end());
  }
  FilterRun r;
  r.res = run(bin_path(prog), args, input, dir.path(), 60);
  r.log = unstamp(read_file(dir.file("job.log")));
  return r;
}

// The "Filter: " lines of a log, without that head.
std::vector<std::string> filter_lines(const std::string &log) {
  std::vector<std::string> out;
  for (const std::string &l : lines_of(log))
    if (l.rfind("TT Filter: ", 0) == 0) out.push_back(l.substr(11));
  return out;
}

// The temporary file with suffix (".tmp", ".hdr", ".inp") that the filter lines name ("" when
// none).
std::string temp_name(const std::string &log, const std::string &suffix) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(std::string("(") + kTempName + ")\\" + suffix))) return "";
  return m[0].str();
}

// Every temporary file the filter lines name.
std::vector<std::string> temp_names(const std::string &log) {
  std::vector<std::string> out;
  const std::regex re(std::string(kTempName) + "\\.(tmp|hdr|inp)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

bool process_gone(pid_t pid, double timeout_s) {
  return wait_until([&] {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that has ended but not been collected yet counts as gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
  }, timeout_s);
}

TEST(Filter, OutputIsSentAndItsFileRemoved) {
  FakeServer srv;
  TempDir dir;
  std::string filter = dir.file("up.sh");
  write_file(filter, upcase_script(dir.file("args")), 0755);
  FilterRun r = run_filter_job(dir, srv.port_str(), filter, {}, "hello\nworld\n");
  EXPECT_EQ(r.res.exit_status, 0) << r.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "HELLO\n\rWORLD\n\r\f");
  EXPECT_NE(r.log.find("TT Transfer complete (15 bytes in 0 seconds)\n"), std::string::npos) << r.log;
  EXPECT_EQ(read_file(dir.file("args")), "");

  // Without parameters the command has two blanks between the filter and the redirection; it is
  // run after the summary and before the server line.
  std::vector<std::string> cmds = filter_lines(r.log);
  ASSERT_EQ(cmds.size(), 1u) << r.log;
  std::string tmp = temp_name(r.log, ".tmp");
  ASSERT_EQ(tmp.size(), kTempfileLength) << r.log;
  EXPECT_EQ(cmds[0], filter + "  > " + tmp);
  EXPECT_NE(r.log.find("         Max Retries: 399.\nTT Filter: " + cmds[0] + "\n         Connecting to Server:"),
            std::string::npos)
      << r.log;
  EXPECT_FALSE(file_exists(tmp));
}

// A spooler that ignores SIGCHLD passes that on to the job; the filter's exit status still counts.
TEST(Filter, StartedWithChildSignalsIgnored) {
  if (!file_exists("/bin/bash")) GTEST_SKIP() << "needs /bin/bash to start the job with SIGCHLD ignored";
  FakeServer srv;
  TempDir dir;
  std::string filter = dir.file("up.sh");
  write_file(filter, upcase_script(dir.file("args")), 0755);
  RunResult r = run("/bin/bash",
                    {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", bin_path("tpfeed_t"), "127.0.0.1", "job1", "-pc",
                     srv.port_str(), "-ld", "lognm=" + dir.file("job.log"), "filter=" + filter},
                    "a\n", dir.path(), 60);
  EXPECT_EQ(r.exit_status, 0) << read_file(dir.file("job.log"));
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "A\n\r\f");
}

// Job options reach the filter as the words they are: nothing in them is run or expanded.
TEST(Filter, ParametersReachTheFilterWordForWord) {
  FakeServer srv;
  TempDir dir;
  std::string filter = dir.file("up.sh");
  write_file(filter, upcase_script(dir.file("args")), 0755);
  std::vector<std::string> params = {"-w80",
                                     "$(touch " + dir.file("x") + ")",
                                     ";touch " + dir.file("y"),
                                     "`touch " + dir.file("z") + "`",
                                     "|touch " + dir.file("p"),
                                     "a b",
                                     "it's",
                                     "\"q\\\"",
                                     "*",
                                     "~",
                                     "$HOME",
                                     "x=1",
                                     ""};
  FilterRun r = run_filter_job(dir, srv.port_str(), filter, params, "data\n");
  EXPECT_EQ(r.res.exit_status, 0) << r.log;
  std::string want;
  for (const std::string &p : params) want += "[" + p + "]\n";
  EXPECT_EQ(read_file(dir.file("args")), want);
  for (const char *planted : {"x", "y", "z", "p"}) EXPECT_FALSE(file_exists(dir.file(planted))) << planted;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "DATA\n\r\f");
  std::vector<std::string> cmds = filter_lines(r.log);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].rfind(filter + "  -w80 ", 0), 0u) << cmds[0];
  EXPECT_TRUE(std::regex_search(cmds[0], std::regex(" > /tmp/tpfd[A-Za-z0-9]{6}\\.tmp$"))) << cmds[0];
}

// The test adds the lengths of the output file name, the filter and its parameters (each word with
// its blank) as given, before any quoting: 252 still runs, 253 is refused.
TEST(Filter, CommandLengthLimit) {
  TempDir dir;
  std::string filter = dir.file("up.sh");
  write_file(filter, upcase_script(dir.file("args")), 0755);
  size_t room = 252 - kTempfileLength - filter.size() - 1;  // the parameter word of the longest command
  {
    // Quotes make the command as run much longer than the limit; it still runs whole.
    FakeServer srv;
    std::string word(room, '\'');
    FilterRun r = run_filter_job(dir, srv.port_str(), filter, {word}, "a\n");
    EXPECT_EQ(r.res.exit_status, 0) << r.log;
    EXPECT_EQ(read_file(dir.file("args")), "[" + word + "]\n");
    ASSERT_TRUE(srv.wait_done(1));
    EXPECT_EQ(srv.received(0), "A\n\r\f");
  }
  {
    FakeServer srv;
    unlink(dir.file("args").c_str());
    FilterRun r = run_filter_job(dir, srv.port_str(), filter, {std::string(room + 1, 'w')}, "a\n");
    EXPECT_EQ(r.res.exit_status, 2);
    EXPECT_TRUE(std::regex_search(r.log, std::regex("\nTT FATAL ERROR -  Filter command/parameters too long\n$")))
        << r.log;
    EXPECT_TRUE(filter_lines(r.log).empty());
    EXPECT_FALSE(file_exists(dir.file("args")));
    EXPECT_EQ(srv.connections(), 0);
  }
}

// Every way out of a filtered job removes its temporary files: a failing filter in each mode, a
// connection that cannot be made, one the server drops while the data goes out, and success.
TEST(Filter, TemporaryFilesGoOnEveryWayOut) {
  enum Server { kNone, kClosed, kDropping, kNormal };
  const std::string big(1 << 20, 'x');
  struct Case {
    const char *name;
    std::string prog, script, input;
    Server server;
    int status;
    std::string last;  // regex for the log's last line
  } cases[] = {
      {"single mode", "tpfeed_t", "#!/bin/sh\ncat >/dev/null\nexit 3\n", "a\n", kNone, 1,
       "FATAL ERROR -  Filter failed"},
      {"header filter", "tpfeed_funny", "#!/bin/sh\nexit 3\n", "h\fd\n", kNone, 2,
       "FATAL ERROR -  Header filter failed"},
      {"data filter", "tpfeed_funny", "#!/bin/sh\nif grep -q FAIL; then exit 1; fi\n", "h\fFAIL\n", kNone, 2,
       "FATAL ERROR -  Data filter failed"},
      {"no connection", "tpfeed_funny", "#!/bin/sh\nexec cat\n", "h\fd\n", kClosed, 1,
       "FATAL ERROR -  can't connect to the printer. retries exhausted"},
      {"dropped connection", "tpfeed_t", "#!/bin/sh\nexec cat\n", big, kDropping, 1,
       "FATAL ERROR -  (circuit apparently dropped|write failed|delivery failed: .*)"},
      {"success", "tpfeed_funny", "#!/bin/sh\nexec cat\n", "h\fd\n", kNormal, 0, "Remote print complete"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(c.server == kDropping ? ConnScript().close_after(1) : ConnScript());
    ClosedPort closed;
    TempDir dir;
    write_file(dir.file("f.sh"), c.script, 0755);
    std::string port = c.server == kClosed ? closed.port_str() : srv.port_str();
    FilterRun r = run_filter_job(dir, port, dir.file("f.sh"), {}, c.input, c.prog, "retry=0");
    EXPECT_EQ(r.res.exit_status, c.status) << r.res.term_signal;
    std::vector<std::string> lines = lines_of(r.log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("TT " + c.last))) << r.log;
    if (c.server == kNone) {
      EXPECT_EQ(srv.connections(), 0);
    }
    std::vector<std::string> temps = temp_names(r.log);
    EXPECT_FALSE(temps.empty()) << r.log;
    for (const std::string &t : temps) {
      EXPECT_FALSE(file_exists(t)) << t << " left behind";
      unlink(t.c_str());
    }
  }
}

// SIGPIPE while the data goes out (the job is held in a write by a server that stopped reading):
// the handler's end of the job removes the temporary file too.
TEST(Filter, TemporaryFileGoesWhenSigpipeEndsTheJob) {
  FakeServer srv(ConnScript().pause_after(1, 10000));
  TempDir dir;
  write_file(dir.file("f.sh"), "#!/bin/sh\nexec cat\n", 0755);
  Child c(
      bin_path("tpfeed_t"),
      {"127.0.0.1", "job1", "-pc", srv.port_str(), "-ld", "lognm=" + dir.file("job.log"), "filter=" + dir.file("f.sh")},
      std::string(16 << 20, 'x'), dir.path());
  ASSERT_TRUE(wait_for_text(dir.file("job.log"), "Sending Data...\n"));
  const std::string tmp = temp_name(read_file(dir.file("job.log")), ".tmp");
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(file_exists(tmp));
  c.signal(SIGPIPE);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.exit_status, 1);
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_TRUE(std::regex_search(log, std::regex("\nTT FATAL ERROR -  circuit apparently dropped\n$"))) << log;
  EXPECT_FALSE(file_exists(tmp)) << tmp << " left behind";
  unlink(tmp.c_str());
}

// A filter program that cannot be run as one — missing, a folder, a FIFO (whose open would wait
// for a writer) — is a fault of the configuration: status 2 before connecting, the line names it.
TEST(Filter, UnreadableFilterProgram) {
  FakeServer srv;
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0755), 0);
  for (const char *name : {"no-such-filter", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    FilterRun r = run_filter_job(dir, srv.port_str(), path, {}, "a\n");
    EXPECT_EQ(r.res.exit_status, 2);
    EXPECT_FALSE(r.res.timed_out);
    EXPECT_TRUE(
        std::regex_search(r.log, std::regex("\nTT FATAL ERROR -  Can't open file " + path + " for read\\.\n$")))
        << r.log;
    EXPECT_TRUE(filter_lines(r.log).empty());
  }
  EXPECT_EQ(srv.connections(), 0);
}

// A filter name without "/" is found in PATH once, the way the shell finds it; that file is the one
// checked and run, and the "Filter:" line shows its path. A file of that name in the working folder
// alone is not what the shell would run, so the job stops before connecting.
TEST(Filter, NameWithoutSlashIsFoundInPath) {
  struct Case {
    const char *name;
    bool in_path, in_folder;
    int status;
    std::string sent;
  } cases[] = {
      {"in PATH only", true, false, 0, "FROM PATH\n\r\f"},
      {"in PATH and in the working folder", true, true, 0, "FROM PATH\n\r\f"},
      {"in the working folder only", false, true, 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    TempDir dir;
    const std::string bin = dir.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_file(dir.file("empty"), "", 0755);  // a folder in PATH without the filter comes first
    if (c.in_path) write_file(bin + "/tpfilt", "#!/bin/sh\necho FROM PATH\n", 0755);
    if (c.in_folder) write_file(dir.file("tpfilt"), "#!/bin/sh\necho FROM FOLDER\n", 0755);
    RunResult r = run("/usr/bin/env",
                      {"PATH=" + dir.file("nothing-here") + ":" + bin + ":/usr/bin:/bin", bin_path("tpfeed_t"),
                       "127.0.0.1", "job1", "-pc", srv.port_str(), "-ld", "lognm=" + dir.file("job.log"),
                       "filter=tpfilt"},
                      "a\n", dir.path(), 60);
    std::string log = unstamp(read_file(dir.file("job.log")));
    EXPECT_EQ(r.exit_status, c.status) << log;
    if (c.status == 0) {
      ASSERT_TRUE(srv.wait_done(1));
      EXPECT_EQ(srv.received(0), c.sent);
      std::vector<std::string> cmds = filter_lines(log);
      ASSERT_EQ(cmds.size(), 1u) << log;
      EXPECT_EQ(cmds[0], bin + "/tpfilt  > " + temp_name(log, ".tmp"));
    } else {
      EXPECT_EQ(srv.connections(), 0);
      EXPECT_TRUE(std::regex_search(log, std::regex("\nTT FATAL ERROR -  Can't open file tpfilt for read\\.\n$")))
          << log;
    }
  }
}

// A cancel signal that comes while the first temporary file is being made (the shim raises it
// inside mkostemps, once the file exists): it waits until the file's name is recorded, so the
// cancel removes the file. Each signal that cancels is held off there alike.
TEST(Filter, CancelWhileTheTemporaryFileIsMadeRemovesIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ClosedPort port;
    TempDir dir;
    RunResult r = run(bin_path("tpfeed_t"),
                      {"127.0.0.1", "job1", "-pc", port.port_str(), "-ld", "lognm=" + dir.file("job.log"),
                       "filter=/bin/cat"},
                      "a\n", dir.path(), 30,
                      with_syscall_shim({"TPFEED_SHIM_SIGNAL_IN_MKOSTEMPS=" + std::to_string(sig),
                                         "TPFEED_SHIM_MADE=" + dir.file("made")}));
    EXPECT_EQ(r.exit_status, 2);
    const std::string made = read_file(dir.file("made"));
    ASSERT_FALSE(made.empty()) << "the shim made no file";
    EXPECT_FALSE(file_exists(made)) << made << " left behind";
    unlink(made.c_str());
    const std::string log = unstamp(read_file(dir.file("job.log")));
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_TRUE(std::regex_search(log, std::regex("TT FATAL ERROR -  Received " + name + " signal\\.\n$"))) << log;
  }
}

// SIGTERM while the filter runs: the job ends at once with status 2, the filter command and what
// it started are stopped, and the temporary file is removed.
TEST(Filter, SigtermWhileTheFilterRuns) {
  ClosedPort port;
  TempDir dir;
  write_file(dir.file("slow.sh"),
             "#!/bin/sh\necho $$ > '" + dir.file("pid.part") + "'\nmv '" + dir.file("pid.part") + "' '" +
                 dir.file("pid") + "'\nsleep 30\ncat\n",
             0755);
  Child c(bin_path("tpfeed_t"),
          {"127.0.0.1", "job1", "-pc", port.port_str(), "-ld", "lognm=" + dir.file("job.log"),
           "filter=" + dir.file("slow.sh")},
          "a\n", dir.path());
  ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("pid")); }, 20));
  pid_t filter_pid = static_cast<pid_t>(std::stol(read_file(dir.file("pid"))));
  std::string tmp = temp_name(read_file(dir.file("job.log")), ".tmp");
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(file_exists(tmp));
  c.signal(SIGTERM);
  RunResult r = c.wait(25);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_LT(r.seconds, 15);  // the filter's own sleep did not hold the job's output open
  EXPECT_TRUE(process_gone(filter_pid, 5));
  EXPECT_FALSE(file_exists(tmp));
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_TRUE(std::regex_search(log, std::regex("\nTT FATAL ERROR -  Received SIGTERM signal\\.\n$"))) << log;
  EXPECT_EQ(log.find("Connecting to Server"), std::string::npos);
  unlink(tmp.c_str());
}

// Funny filter mode: the input is split after its first form feed; the filtered header goes first,
// then, after the pause between the streams, the filtered data.
struct FunnyCase {
  const char *name;
  std::string input, sent;
  bool no_data;  // "settings.funny_filter found no data" is logged
};

void PrintTo(const FunnyCase &c, std::ostream *os) { *os << c.name; }

class FunnyFilter : public ::testing::TestWithParam<FunnyCase> {};

TEST_P(FunnyFilter, HeaderThenData) {
  const FunnyCase &c = GetParam();
  FakeServer srv;
  TempDir dir;
  std::string filter = dir.file("up.sh");
  write_file(filter, upcase_script(dir.file("args")), 0755);
  FilterRun r = run_filter_job(dir, srv.port_str(), filter, {"-v"}, c.input, "tpfeed_funny");
  EXPECT_EQ(r.res.exit_status, 0) << r.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), c.sent);
  EXPECT_NE(r.log.find("TT Transfer complete (" + std::to_string(c.sent.size()) + " bytes in "), std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("TT funny_filter found no data\n") != std::string::npos, c.no_data) << r.log;

  // Each temporary file has a name of its own; the header part's file takes the data filter's
  // output.
  const std::string tmp = temp_name(r.log, ".tmp"), hdr = temp_name(r.log, ".hdr"), inp = temp_name(r.log, ".inp");
  std::vector<std::string> cmds = filter_lines(r.log);
  ASSERT_EQ(cmds.size(), 2u) << r.log;
  EXPECT_EQ(cmds[0], filter + "  -v > " + hdr + " < " + tmp);
  EXPECT_EQ(cmds[1], filter + "  -v > " + tmp + " < " + inp);
  EXPECT_EQ(temp_names(r.log).size(), 4u);
  for (const std::string &t : {tmp, hdr, inp}) EXPECT_FALSE(file_exists(t)) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FunnyFilter,
    ::testing::Values(FunnyCase{"HeaderAndData", "head\fdata\n", "HEAD\fDATA\n\r\f", false},
                      FunnyCase{"OneByteAfterTheFormFeed", "head\fx", "HEAD\fX\f", false},
                      FunnyCase{"NothingAfterTheFormFeed", "head\f", "HEAD\f", true},
                      FunnyCase{"NoFormFeed", "no form feed\n", "NO FORM FEED\n\r\f", true}),
    [](const ::testing::TestParamInfo<FunnyCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace
