// The shared small pieces: the write-all loop and the descriptor copy under interrupts and short
// writes, the read of a file's rest at an offset, and pauses that a handled signal does not shorten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "tests/e2e_util.h"
#include "util/clock.h"
#include "util/io.h"

namespace {

std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1); }

TEST(WriteAll, ContinuesPartialWritesAndRetriesInterrupts) {
  // A pipe read slowly while an interval timer keeps interrupting the writer: the writes come
  // back short or with EINTR, and every byte must still arrive, in order.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(2 << 20, '\0');
  std::mt19937 rng(7);
  for (char &c : data) c = static_cast<char>(rng());

  sigset_t alrm, old;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, &old);  // the reader thread never takes the alarm
  std::string got;
  std::thread reader([&] {
    char buf[3000];
    for (;;) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      usleep(20);
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  struct sigaction sa = {}, old_sa;
  sa.sa_handler = count_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked write is cut short
  sigaction(SIGALRM, &sa, &old_sa);
  alarms = 0;
  itimerval it = {{0, 500}, {0, 500}};
  setitimer(ITIMER_REAL, &it, nullptr);
  int r = write_all(p[1], data.data(), data.size());
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_sa, nullptr);
  close(p[1]);
  reader.join();
  close(p[0]);

  EXPECT_EQ(r, 0);
  EXPECT_GT(alarms.load(), 0);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";

  // A write that fails ends the loop with -1.
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(p[1], "x", 1), -1);
  close(p[1]);
}

TEST(CopyFd, CopiesEveryByteAndReportsFailures) {
  std::string data(300000, '\0');
  std::mt19937 rng(11);
  for (char &c : data) c = static_cast<char>(rng());
  FILE *in = std::tmpfile();
  FILE *out = std::tmpfile();
  ASSERT_TRUE(in != nullptr && out != nullptr);
  ASSERT_EQ(write_all(fileno(in), data.data(), data.size()), 0);
  lseek(fileno(in), 0, SEEK_SET);
  ASSERT_EQ(copy_fd(fileno(in), fileno(out)), 0);
  std::string got(data.size() + 1, '\0');
  ASSERT_EQ(pread(fileno(out), got.data(), got.size(), 0), static_cast<ssize_t>(data.size()));
  got.resize(data.size());
  EXPECT_TRUE(got == data);

  // A descriptor that cannot be read, and one that cannot be written.
  EXPECT_EQ(copy_fd(-1, fileno(out)), -1);
  lseek(fileno(in), 0, SEEK_SET);
  EXPECT_EQ(copy_fd(fileno(in), -1), -1);
  std::fclose(in);
  std::fclose(out);
}

TEST(ReadFromOffset, AppendsTheRestAndLeavesTheDescriptorsOffset) {
  // Larger than one read, so that the rest of the file comes in several.
  const std::string data = random_bytes(20000, 13);
  FILE *f = std::tmpfile();
  ASSERT_TRUE(f != nullptr);
  ASSERT_EQ(write_all(fileno(f), data.data(), data.size()), 0);
  const off_t end = static_cast<off_t>(data.size());
  for (const off_t from : {off_t{0}, off_t{1}, off_t{8192}, end - 1, end, end + 5}) {
    std::string text = "before:";
    const off_t got = read_from_offset(fileno(f), from, text);
    const std::string want = from < end ? data.substr(static_cast<size_t>(from)) : "";
    EXPECT_EQ(got, static_cast<off_t>(want.size())) << "from " << from;
    EXPECT_TRUE(text == "before:" + want) << "from " << from;
    EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), end) << "from " << from;
  }
  std::fclose(f);

  // A descriptor that cannot be read adds nothing.
  std::string text;
  EXPECT_EQ(read_from_offset(-1, 0, text), 0);
  EXPECT_EQ(text, "");
}

TEST(SleepFully, HandledSignalsDoNotShortenThePause) {
  struct sigaction sa = {}, old_sa;
  sa.sa_handler = count_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, &old_sa);
  alarms = 0;
  itimerval it = {{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &it, nullptr);
  long long start = monotonic_ms();
  double start_s = monotonic_seconds();
  sleep_fully_ms(300);
  long long took = monotonic_ms() - start;
  double took_s = monotonic_seconds() - start_s;
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_sa, nullptr);
  EXPECT_GT(alarms.load(), 3);
  EXPECT_GE(took, 300);
  EXPECT_GE(took_s, 0.299);
  EXPECT_LT(took, 5000);

  start = monotonic_ms();
  sleep_fully(0);
  sleep_fully(-3);
  sleep_fully_ms(-1);
  EXPECT_LT(monotonic_ms() - start, 50);
}

}  // namespace
