// Many jobs at once: 200 jobs started together against one print-server emulator, each with data of
// its own, in text and binary mode, each through a filter. Every job must end with status 0, every
// stream the emulator recorded must be one job's input after its mode's conversion, each job must
// have had a log and a temporary file of its own, and nothing may be left behind in /tmp.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace {

const int kJobs = 200;

// Names in /tmp that begin with "tpfd" (the program's logs and temporary files).
std::set<std::string> tpfd_files() {
  std::set<std::string> out;
  DIR *d = opendir("/tmp");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    if (std::string(e->d_name).rfind("tpfd", 0) == 0) out.insert(std::string("/tmp/") + e->d_name);
  }
  closedir(d);
  return out;
}

TEST(Concurrency, TwoHundredJobsAtOnceAgainstOneEmulator) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
  write_file(dir.file("pass.sh"), "#!/bin/sh\nexec cat\n", 0755);
  // Every byte of this run's data and logs carries the token, so its files can be told from those
  // of jobs that other tests run at the same time.
  const std::string token =
      "conc" + std::to_string(getpid()) + "x" + std::to_string(static_cast<long long>(now_seconds() * 1000));

  Child emu(bin_path("tpfemu"), {"-w", dir.file("port"), "-d", dir.file("out"), "-n", std::to_string(kJobs), "-t", "90"},
            "", dir.path());
  wait_until([&] { return !read_file(dir.file("port")).empty(); }, 10);
  std::string port = read_file(dir.file("port"));
  ASSERT_FALSE(port.empty());
  port.pop_back();

  const std::set<std::string> before = tpfd_files();
  std::mt19937 gen(7);
  std::map<std::string, int> expected;  // stream -> how many jobs should have produced it
  std::vector<std::unique_ptr<Child>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    const bool binary = i % 4 >= 2;
    const bool keep_log = i % 2 == 0;
    std::string data = "job " + std::to_string(i) + " " + token + "\n";
    size_t size = 2000 + gen() % 30000;
    while (data.size() < size) {
      if (binary) {
        data += static_cast<char>(gen() & 0xFF);
      } else {
        data += std::string(1 + gen() % 70, static_cast<char>('a' + gen() % 26)) + (gen() % 5 == 0 ? "\f" : "\n");
      }
    }
    ++expected[binary ? wire_form_binary(data) : wire_form_text(data)];
    std::vector<std::string> args = {"127.0.0.1", "job" + std::to_string(i), "-pc", port};
    if (keep_log) args.push_back("-ld");
    if (binary) args.push_back("-text");
    args.insert(args.end(), {"filter=" + dir.file("pass.sh"), "-x", "tag-" + token + "-" + std::to_string(i)});
    jobs.push_back(std::make_unique<Child>(bin_path("tpfeed_t"), args, data, dir.path()));
  }

  int failed = 0;
  for (int i = 0; i < kJobs; ++i) {
    RunResult r = jobs[static_cast<size_t>(i)]->wait(60);
    if (r.exit_status != 0) {
      ++failed;
      ADD_FAILURE() << "job " << i << " ended with " << r.exit_status << " (signal " << r.term_signal << ")\n" << r.err;
    }
  }
  EXPECT_EQ(failed, 0);
  RunResult e = emu.wait(60);
  EXPECT_EQ(e.exit_status, 0) << e.out;

  // Every stream that arrived is exactly one job's converted input.
  for (int n = 1; n <= kJobs; ++n) {
    std::string got = read_file(dir.file("out/conn-" + std::to_string(n) + ".bin"));
    auto it = expected.find(got);
    if (it == expected.end() || it->second == 0) {
      ADD_FAILURE() << "connection " << n << " carried " << got.size() << " bytes that are no job's stream: "
                    << got.substr(0, 40);
    } else {
      --it->second;
    }
  }
  for (const auto &[stream, left] : expected) EXPECT_EQ(left, 0) << "a stream never arrived: " << stream.substr(0, 40);

  // What this run left in /tmp: the kept logs of the even jobs and nothing else.
  std::set<std::string> kept_jobs, names, temps;
  int stray = 0;
  const std::regex temp_line("Filter: [^\n]* tag-" + token + "-([0-9]+) > (/tmp/tpfd[A-Za-z0-9]+\\.tmp)\n");
  for (const std::string &f : tpfd_files()) {
    if (before.count(f) != 0) continue;
    std::string text = read_file(f);
    if (text.find(token) == std::string::npos) continue;  // another test's file
    std::smatch m;
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0 && std::regex_search(text, m, temp_line)) {
      int job = std::stoi(m[1].str());
      EXPECT_EQ(job % 2, 0) << f << " is the log of job " << job << ", whose log should have been removed";
      EXPECT_TRUE(kept_jobs.insert(m[1].str()).second) << "two logs for job " << job;
      names.insert(f);
      // The temporary file has a name of its own, and it is gone.
      EXPECT_NE(m[2].str(), f.substr(0, f.size() - 4) + ".tmp");
      EXPECT_TRUE(temps.insert(m[2].str()).second) << "temporary file shared: " << m[2].str();
      EXPECT_FALSE(file_exists(m[2].str())) << m[2].str() << " left behind";
      EXPECT_NE(text.find("Remote print complete\n"), std::string::npos) << f;
    } else {
      ++stray;
      ADD_FAILURE() << "left behind: " << f;
    }
    unlink(f.c_str());
  }
  EXPECT_EQ(stray, 0);
  EXPECT_EQ(kept_jobs.size(), static_cast<size_t>(kJobs / 2));
  EXPECT_EQ(names.size(), kept_jobs.size());
}

}  // namespace
