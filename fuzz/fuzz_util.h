// Shared harness for the fuzz targets: a private folder for each fuzzer process, the job log opened
// inside it, the job state put back between inputs, a resolver that never leaves the process, and
// a default input size for targets whose long inputs cost more than they add.
// Relies on the core modules (job state, job log) and on nothing outside this folder.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// The fuzzer's private folder (created on first use, removed at exit).
const std::string &fuzz_dir();
// Puts the job state back and opens a fresh job log in the private folder.
void fuzz_begin_job();
// Everything the job wrote into its log; closes the log and removes every file of the folder.
std::string fuzz_end_job();
// Removes every plain file of the private folder.
void fuzz_clean_dir();
// Turns a path taken from fuzz input into one inside the private folder: the folder, then the path
// up to its first NUL, without its leading "/" and with every ".." component changed (the folder holds no symbolic
// links, so nothing else leads out).
std::string fuzz_confine_path(const std::string &path);
// Name lookups made by the code under test (they must never reach a real resolver).
int fuzz_lookups();

// Fuzz input as a text setting of 40 bytes takes it: up to its first NUL, at most 39 characters.
inline std::string setting_text(const std::string &s) { return std::string(s.c_str()).substr(0, 39); }
// The same text written into such a setting.
inline void set_text(char (&dst)[40], const std::string &s) {
  std::memset(dst, 0, sizeof dst);
  const std::string t = setting_text(s);
  std::memcpy(dst, t.data(), t.size());
}

// For LLVMFuzzerInitialize: the command line with -max_len=n added, unless it gives one.
inline void default_max_len(int *argc, char ***argv, size_t n) {
  static std::vector<char *> args(*argv, *argv + *argc);
  for (char *a : args)
    if (std::strncmp(a, "-max_len=", 9) == 0) return;
  static std::string max_len = "-max_len=" + std::to_string(n);
  args.push_back(max_len.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
}
