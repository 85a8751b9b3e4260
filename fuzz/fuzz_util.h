// Shared harness for the fuzz targets: a private folder for each fuzzer process, the job log opened
// inside it, the job state put back between inputs, a resolver that never leaves the process, and
// default options (an input size, a schedule) for targets that need others than libFuzzer's.
// Relies on the core modules (job state, job log) and on nothing outside this folder.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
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

// For LLVMFuzzerInitialize (called once): the command line with each option PREFIX+VALUE added
// that it does not give already.
inline void default_options(int *argc, char ***argv,
                            std::initializer_list<std::pair<const char *, std::string>> options) {
  static std::vector<char *> args(*argv, *argv + *argc);
  static std::vector<std::string> added;
  added.reserve(options.size());  // the pointers into it stay
  for (const auto &[prefix, value] : options) {
    bool given = false;
    for (char *a : args) given = given || std::strncmp(a, prefix, std::strlen(prefix)) == 0;
    if (!given) added.push_back(prefix + value);
  }
  for (std::string &a : added) args.push_back(a.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
}
// The command line with -max_len=n added, unless it gives one.
inline void default_max_len(int *argc, char ***argv, size_t n) {
  default_options(argc, argv, {{"-max_len=", std::to_string(n)}});
}
