#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "driver/job_state.h"
#include "log/job_log.h"
#include "tests/e2e_util.h"
#include "tests/log_fixture.h"

namespace {

TEST(Stamp, ElapsedTimeFields) {
  struct Case {
    long long d;
    const char *want;
  } cases[] = {{0, "00:00:00 "},          {3599, "00:59:59 "},       {3600, "01:00:00 "},
               {90061, "25:01:01 "},      {360000, "100:00:00 "},    {-5, "00:00:-5 "},
               {-3661, "-1:-1:-1 "},      {59, "00:00:59 "}};
  for (const auto &c : cases) {
    char out[80];
    int n = format_stamp(out, c.d);
    EXPECT_STREQ(out, c.want) << c.d;
    EXPECT_EQ(n, static_cast<int>(std::string(c.want).size()));
  }
}

TEST_F(LogTest, CreatedUniqueWithOwnerOnlyMode) {
  std::string name = job_log.path;
  EXPECT_TRUE(std::regex_match(name, std::regex(".*/tpfd[A-Za-z0-9]{6}\\.log"))) << name;
  EXPECT_EQ(name, std::string(job_log.unique_base) + ".log");
  struct stat st;
  ASSERT_EQ(stat(job_log.path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(log_must_be_kept());
}

// The stamp a line written between the clock readings before and after carries: the elapsed time
// at one of them (a second boundary may fall between the two).
// The clock the log's stamps read (time() may lag it by a moment at a second's turn).
time_t stamp_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

bool stamped_at(const std::string &line, time_t before, time_t after, const std::string &rest) {
  for (time_t t = before; t <= after; ++t) {
    char stamp[80];
    format_stamp(stamp, static_cast<long long>(t - job_log.start));
    if (line == stamp + rest) return true;
  }
  return false;
}

TEST_F(LogTest, FatalErrorLine) {
  time_t before = stamp_clock();
  set_job_start(before - 2);
  write_error("conskt close failed");
  time_t after = stamp_clock();
  // Flushed by itself: the file holds the line without any further flush.
  std::string text = read_file(job_log.path);
  EXPECT_TRUE(stamped_at(text, before, after, "FATAL ERROR -  conskt close failed\n")) << text;
  if (before == after) {
    EXPECT_EQ(text, "00:00:02 FATAL ERROR -  conskt close failed\n");
  }
}

// A stamped line reaches the file as soon as it is whole, also when it is written in pieces; a
// plain line waits in the buffer for the next flush.
TEST_F(LogTest, StampedLineIsFlushedWhenComplete) {
  log_printf("         plain line\n");
  EXPECT_EQ(read_file(job_log.path), "");
  logtime();
  log_printf("Connection ");
  EXPECT_EQ(read_file(job_log.path), "");  // half a line stays in the buffer
  log_printf("Established\n");
  EXPECT_EQ(unstamp(read_file(job_log.path)), "         plain line\nTT Connection Established\n");
  log_printf("         another plain line\n");
  EXPECT_EQ(count_of(read_file(job_log.path), "another"), 0);
}

TEST_F(LogTest, HexDumpLayout) {
  std::string sixteen = "0123456789abcdef";
  dumphex(sixteen.data(), 16);
  EXPECT_EQ(read_file(job_log.path),
            "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\n");

  std::string seventeen = sixteen + "Z";
  dumphex(seventeen.data(), 17);
  std::string second = "5a " + std::string(15 * 3, ' ') + "  Z" + std::string(15, ' ') + "\n";
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2] + "\n", second);
  for (const auto &l : lines) EXPECT_EQ(l.size(), 66u);

  std::string before = log_text();
  dumphex("x", 0);
  dumphex("x", -3);
  EXPECT_EQ(log_text(), before);
}

TEST_F(LogTest, HexDumpTextColumn) {
  const unsigned char bytes[16] = {0x20, 0x7E, 0x1F, 0x7F, 0x80, 0xAB, 0xFF, 0x00,
                                   'A',  'z',  '.',  ' ',  '~',  0x0A, 0x0D, 0x0C};
  dumphex(bytes, 16);
  EXPECT_EQ(log_text(), "20 7e 1f 7f 80 ab ff 00 41 7a 2e 20 7e 0a 0d 0c    ~......Az. ~...\n");
}

TEST_F(LogTest, SignalPathKeepsCompletedLinesAndDropsAHalfLine) {
  time_t before = stamp_clock();
  set_job_start(before);
  log_printf("first line\n");
  logtime();
  log_printf("half a line");
  std::string path = job_log.path;
  write_error_from_signal("Received SIGTERM signal.");
  time_t after = stamp_clock();
  std::string text = read_file(path);
  ASSERT_EQ(text.rfind("first line\n", 0), 0u) << text;
  EXPECT_TRUE(stamped_at(text.substr(11), before, after, "FATAL ERROR -  Received SIGTERM signal.\n")) << text;
}

TEST(LogSignal, HandlerLineNeverGarblesALineBeingWritten) {
  // A child logs as fast as it can; SIGTERM arrives at some random point. Every line in the file
  // must be whole: one of the child's lines or the handler's line, which comes last.
  TempDir dir;
  std::string path = dir.file("sig.log");
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      init_log_at((dir.path() + "/tpfdXXXXXX").c_str(), (dir.path() + "/fb").c_str());
      rename(job_log.path, path.c_str());
      set_job_start(time(nullptr));
      struct sigaction sa {};
      sa.sa_handler = [](int) {
        write_error_from_signal("Received SIGTERM signal.");
        _exit(2);
      };
      sigaction(SIGTERM, &sa, nullptr);
      for (long i = 0;; ++i) {
        logtime();
        log_printf("line %ld of the job with some more text to make it longer\n", i);
        if (i % 7 == 0) log_flush();
        if (i == 100) {
          (void)!write(ready[1], "r", 1);  // the handler is in place and lines are flowing
          close(ready[1]);
        }
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(5000 + round * 7000));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    auto lines = lines_of(read_file(path));
    ASSERT_FALSE(lines.empty());
    // The run may cross a second boundary, so the stamps are matched by their form.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("00:00:0[0-9] FATAL ERROR -  Received SIGTERM signal\\.")))
        << lines.back();
    std::regex whole("00:00:0[0-9] line [0-9]+ of the job with some more text to make it longer");
    for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
  }
}

// Opens a log in dir with TPFEED_LOG_FD set to value, writes a line and a fatal-error line, closes.
std::string log_with_copy(const TempDir &dir, const std::string &value) {
  setenv("TPFEED_LOG_FD", value.c_str(), 1);
  reset_job_state();
  init_log_at((dir.path() + "/tpfdXXXXXX").c_str(), (dir.path() + "/fallback").c_str());
  unsetenv("TPFEED_LOG_FD");
  log_printf("one\n");
  write_error("two");
  log_close();
  std::string text = read_file(job_log.path);
  unlink(job_log.path);
  reset_job_state();
  return text;
}

TEST(LogCopy, EveryLineAlsoGoesToTheDescriptorTheCallerNames) {
  TempDir dir;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string log = log_with_copy(dir, std::to_string(p[1]));
  EXPECT_NE(fcntl(p[1], F_GETFD) & FD_CLOEXEC, 0);  // the filter commands get no copy
  close(p[1]);
  std::string copy;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) copy.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_NE(log.find("FATAL ERROR -  two"), std::string::npos) << log;
  EXPECT_EQ(copy, log);

  // A caller that has gone away ends the copy, and its SIGPIPE does not end the job.
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  log = log_with_copy(dir, std::to_string(p[1]));
  EXPECT_EQ(log.substr(0, 4), "one\n");
  close(p[1]);

  // Standard descriptors, closed ones, read-only ones and other words are refused, and said so.
  ASSERT_EQ(pipe(p), 0);
  for (const std::string &bad :
       std::vector<std::string>{"2", "0", "999", "3x", "-4", "99999999999", std::to_string(p[0])}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(log_with_copy(dir, bad).substr(0, 55),
              "TPFEED_LOG_FD ignored: not an open pipe or file above 2");
  }
  close(p[0]);
  close(p[1]);
}

TEST(LogFallback, UsedWhenTheUniqueLogCannotBeOpened) {
  TempDir dir;
  reset_job_state();
  std::string fb = dir.file("tpfdlog");
  write_file(fb, "old contents of the shared fallback\n", 0600);
  init_log_at("/nonexistent-dir/tpfdXXXXXX", fb.c_str());
  EXPECT_TRUE(log_must_be_kept());
  EXPECT_EQ(std::string(job_log.path), fb);
  log_printf("next line\n");
  log_close();
  std::string text = read_file(fb);
  EXPECT_TRUE(
      std::regex_match(text, std::regex("could not open file /nonexistent-dir/tpfd[A-Za-z0-9]{6}\\.log\nnext line\n")))
      << text;
  struct stat st;
  ASSERT_EQ(stat(fb.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  reset_job_state();
}

TEST(LogFallback, PlantedSymlinkIsNotFollowed) {
  TempDir dir;
  reset_job_state();
  std::string victim = dir.file("victim");
  write_file(victim, "precious\n");
  std::string fb = dir.file("tpfdlog");
  ASSERT_EQ(symlink(victim.c_str(), fb.c_str()), 0);
  // The log goes to standard error; capture it through a pipe.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(2);
  dup2(p[1], 2);
  init_log_at("/nonexistent-dir/tpfdXXXXXX", fb.c_str());
  log_printf("to stderr\n");
  log_close();
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  char buf[512] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  EXPECT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("could not open file /nonexistent-dir/tpfd"), std::string::npos);
  EXPECT_NE(std::string(buf).find("to stderr\n"), std::string::npos);
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_TRUE(log_must_be_kept());
  reset_job_state();
}

TEST(TooFewArguments, MessageOnStderrAndInTheKeptLog) {
  auto before = run("/bin/sh", {"-c", "ls /tmp | grep '^tpfd.*\\.log$' || true"});
  RunResult r = run(bin_path("tpfeed"), {"printer"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Not enough parameters specified (2 vs. 3)\n");
  auto after = run("/bin/sh", {"-c", "ls /tmp | grep '^tpfd.*\\.log$' || true"});
  bool found = false;
  for (const auto &name : lines_of(after.out)) {
    std::string path = "/tmp/" + name;
    if (read_file(path) == "Not enough parameters specified (2 vs. 3)\n" &&
        before.out.find(name) == std::string::npos) {
      found = true;
      unlink(path.c_str());
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
