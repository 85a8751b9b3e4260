// What tpfeed takes from its environment: the printcap to read (TPFEED_PRINTCAP) and a descriptor
// for a copy of its log (TPFEED_LOG_FD), both ignored by a set-user-ID run; a copy whose reader
// stops reading never holds the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

// A printcap whose only entry p1 has the given port.
std::string printcap_with_port(const std::string &port) {
  return "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + port + ":\n";
}

TEST(Environment, PrintcapAndLogCopyNamedByTheCaller) {
  TempDir dir;
  write_file(dir.file("printcap"), "other:lp=other:tpfd_n=127.0.0.1:\n");  // the built-in one
  write_file(dir.file("named"), printcap_with_port("1"));
  int copy = open(dir.file("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GT(copy, 2);
  const Env env = {"TPFEED_PRINTCAP=" + dir.file("named"), "TPFEED_LOG_FD=" + std::to_string(copy)};
  // Port 1 on loopback refuses: the job fails after its one retry and keeps its log.
  RunResult r = run(bin_path("tpfeed_t"), {"p1", "1", "retry=0", "lognm=" + dir.file("job.log")},
                    "x", dir.path(), 120, env);
  close(copy);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::string log = read_file(dir.file("job.log"));
  EXPECT_NE(log.find("\t\t Printcap file: " + dir.file("named") + "\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(dir.file("copy")), log);
}

TEST(Environment, IgnoredByASetUserIdRun) {
  struct passwd *nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  TempDir dir;
  chmod(dir.path().c_str(), 01777);  // a shared folder like /tmp: the log may move into it
  const std::string prog = dir.file("tpfeed_setuid");
  write_file(prog, read_file(bin_path("tpfeed_t")), 0755);
  ASSERT_EQ(chown(prog.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(prog.c_str(), 04755), 0);
  write_file(dir.file("printcap"), printcap_with_port("1"));
  write_file(dir.file("named"), "other:lp=other:tpfd_n=127.0.0.1:\n");
  int copy = open(dir.file("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GT(copy, 2);
  const Env env = {"TPFEED_PRINTCAP=" + dir.file("named"), "TPFEED_LOG_FD=" + std::to_string(copy)};
  RunResult r = run(prog, {"p1", "1", "retry=0", "lognm=" + dir.file("job.log")}, "x", dir.path(), 120, env);
  close(copy);
  struct stat st;
  ASSERT_EQ(stat(dir.file("job.log").c_str(), &st), 0) << r.err;
  if (st.st_uid != nobody->pw_uid) GTEST_SKIP() << "the set-user-ID bit has no effect here (nosuid?)";
  std::string log = read_file(dir.file("job.log"));
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(log.find("\t\t Printcap file: printcap\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(dir.file("copy")), "");
  unlink(dir.file("job.log").c_str());
}

// The log copy's pipe as a reader that stopped reading leaves it: filled by the test before the
// job starts. The job gets the write end (blocking, as a spooler's pipe is).
class FullPipe : NoCopy {
 public:
  FullPipe() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    r_ = p[0];
    w_ = p[1];
    fcntl(r_, F_SETFD, FD_CLOEXEC);
    fcntl(w_, F_SETFL, O_NONBLOCK);
    const std::string chunk(512, 'f');
    for (ssize_t n; (n = write(w_, chunk.data(), chunk.size())) > 0;) filler_.append(chunk, 0, static_cast<size_t>(n));
    fcntl(w_, F_SETFL, 0);
  }
  ~FullPipe() {
    close_write_end();
    close(r_);
  }
  std::string fd_env() const { return "TPFEED_LOG_FD=" + std::to_string(w_); }
  const std::string &filler() const { return filler_; }
  void close_write_end() {
    if (w_ >= 0) close(w_);
    w_ = -1;
  }
  // What the pipe holds now, without waiting.
  std::string take() {
    fcntl(r_, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(r_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    fcntl(r_, F_SETFL, 0);
    return got;
  }
  // Everything up to the end of the stream (the job's exit).
  std::string take_to_end() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(r_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int r_ = -1, w_ = -1;
  std::string filler_;
};

const std::regex kDropNote("\\d\\d:\\d\\d:\\d\\d Log copy: (\\d+) lines dropped while its reader was not reading\n");

// A reader that never reads again: the job goes on without waiting, a cancel works at once, and
// the log file keeps every line and ends saying how many the copy lost (all of them).
TEST(LogCopyStalled, TheJobGoesOnAndItsCancelWorks) {
  ClosedPort port;
  TempDir dir;
  FullPipe pipe;
  ASSERT_GT(pipe.filler().size(), 0u);
  Child c(bin_path("tpfeed_t"), {"127.0.0.1", "job1", "-pc", port.port_str(), "retry=-1", "lognm=" + dir.file("job.log")},
          "x", dir.path(), {pipe.fd_env()});
  pipe.close_write_end();
  ASSERT_TRUE(wait_for_text(dir.file("job.log"), "Connect failed", 20));
  const double sent = now_seconds();
  c.signal(SIGTERM);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_LT(now_seconds() - sent, 3);
  const std::string log = read_file(dir.file("job.log"));
  const std::vector<std::string> lines = lines_of(log);
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_NE(lines[lines.size() - 2].find("FATAL ERROR -  Received SIGTERM signal."), std::string::npos) << log;
  std::smatch m;
  const std::string last = lines.back() + "\n";
  ASSERT_TRUE(std::regex_match(last, m, kDropNote)) << log;
  EXPECT_EQ(std::stoul(m[1].str()), lines.size() - 1) << log;
  EXPECT_EQ(pipe.take(), pipe.filler());
}

// A reader that stops and then reads again: the pipe's first line after the pause says how many
// lines it missed, the log file has that line at the same place, and from there on both agree.
TEST(LogCopyStalled, TheCopyTellsWhatItDroppedOnceItsReaderReadsAgain) {
  ClosedPort port;
  TempDir dir;
  FullPipe pipe;
  Child c(bin_path("tpfeed_t"), {"127.0.0.1", "job1", "-pc", port.port_str(), "retry=2", "lognm=" + dir.file("job.log")},
          "x", dir.path(), {pipe.fd_env()});
  pipe.close_write_end();
  ASSERT_TRUE(wait_for_text(dir.file("job.log"), "Connect failed", 20));
  std::string copy = pipe.take();
  copy += pipe.take_to_end();
  RunResult r = c.wait(30);
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(copy.compare(0, pipe.filler().size(), pipe.filler()), 0);
  copy.erase(0, pipe.filler().size());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(copy, m, kDropNote, std::regex_constants::match_continuous)) << copy;
  const std::string log = read_file(dir.file("job.log"));
  const size_t at = log.find(m[0].str());
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(count_of(log, "Log copy: "), 1) << log;
  EXPECT_EQ(static_cast<size_t>(count_of(log.substr(0, at), "\n")), std::stoul(m[1].str())) << log;
  EXPECT_EQ(log.substr(at), copy);
  EXPECT_NE(copy.find("FATAL ERROR - "), std::string::npos) << copy;
}

}  // namespace
