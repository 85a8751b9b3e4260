// "--help", "-h" and "--version" as tpfeed's only argument: the answer on standard output, status 0,
// and no log; with any other argument the words are a job's as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace {

TEST(HelpAndVersion, AnswerOnStandardOutputWithoutALog) {
  const bool private_tmp = run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}).exit_status == 0;
  for (const std::string word : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(word);
    RunResult r = run(bin_path("tpfeed"), {word});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    if (word == "--version") {
      EXPECT_EQ(r.out, "tpfeed V4.03a\n");
    } else {
      EXPECT_EQ(r.out.rfind("Usage: tpfeed PRINTER JOBID [options...] [-unknown-flag filter parameters...]\n", 0), 0u)
          << r.out;
      // Every flag and keyword the command line reads is in it.
      for (const char *w : {" NUMBER ", " -ld ", " -pc ", " -q ", " -tc ", " -text ", " text=enable ", " ps=STR ",
                            " pr=STR ", " pi=N ", " pt=C ", " dd=C ", " cd=N ", " retry=N ", " eof=N ", " ct=N ", " resetok=enable ",
                            " service=NAME ", " phyport=N ", " filter=PATH ", " log=DIR ", " lognm=PATH ", "job=#"})
        EXPECT_NE(r.out.find(w), std::string::npos) << w;
    }
    // Nothing is made in /tmp (where the job log would go): run again with a /tmp of its own.
    if (private_tmp) {
      const std::string script = "exec 9<\"$1\"; shift; mount -t tmpfs tmpfs /tmp || exit 99\n"
                                 "/proc/self/fd/9 \"$@\" >/dev/null; echo \"rc $?\"; ls -A /tmp\n";
      RunResult p = run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                             bin_path("tpfeed"), word});
      EXPECT_EQ(p.out, "rc 0\n") << p.err;
    }
  }
  // Standard output cannot be written: a failure.
  RunResult r = run("/bin/sh", {"-c", "\"$0\" --version >/dev/full", bin_path("tpfeed")});
  EXPECT_EQ(r.exit_status, 1);
}

// Only the word alone is an answer: with more words, or another word, it is a job as before.
TEST(HelpAndVersion, WithOtherWordsItIsAJob) {
  const struct {
    std::vector<std::string> args;
    std::string in_log;
  } cases[] = {
      {{"-h", "x"}, "Printer Name is lp=-h\n"},
      {{"-h", "x", "y"}, "Printer Name is lp=-h\n"},
      {{"--version", "x"}, "Printer Name is lp=--version\n"},
      {{"p1", "--help"}, "Printer Name is lp=p1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TempDir dir;  // no printcap there: the job ends at the lookup
    std::vector<std::string> args = c.args;
    args.push_back("lognm=" + dir.file("job.log"));
    RunResult r = run(bin_path("tpfeed_t"), args, "", dir.path());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(read_file(dir.file("job.log")).find(c.in_log), std::string::npos) << read_file(dir.file("job.log"));
  }
  // A word alone that is none of the three is too few words, as before: the message, and a log.
  const std::string script = "exec 9<\"$1\"; shift; mount -t tmpfs tmpfs /tmp || exit 99\n"
                             "for w in --HELP -help --ver -v; do /proc/self/fd/9 \"$w\"; echo \"rc $?\"; done; ls /tmp\n";
  RunResult r = run("/usr/bin/unshare",
                    {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", bin_path("tpfeed")});
  if (r.exit_status == 99 || r.out.empty()) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(count_of(r.out, "rc 2\n"), 4) << r.out;
  EXPECT_EQ(count_of(r.err, "Not enough parameters specified (2 vs. 3)\n"), 4) << r.err;
  EXPECT_EQ(count_of(r.out, ".log\n"), 4) << r.out;
}

}  // namespace
