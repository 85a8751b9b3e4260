// The lpd input filter: lpd's filter arguments, the printcap entry found by the spool folder, the job
// number from the lock file, and, in a fake spool folder, the command line it hands on, its
// messages and exit status 2 when something is missing, one job of a printer at a time, and whole
// jobs through the real tpfeed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lpd/lpd_job.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

const std::vector<std::string> kLpdArgs = {"-w132", "-l66", "-i0", "-n", "root", "-j", "stdin", "-h", "vm"};

std::vector<std::string> lpd_args(bool literal) {
  std::vector<std::string> a = kLpdArgs;
  if (literal) a.insert(a.begin(), "-c");
  return a;
}

TEST(LpdArgs, TheFilterArguments) {
  lpd::FilterArgs fa;
  std::string err;
  ASSERT_TRUE(lpd::parse_filter_args({"-c", "-w132", "-l66", "-i0", "-n", "ann", "-j", "title", "-h", "vm",
                                      "/var/log/acct"},
                                     &fa, &err));
  EXPECT_TRUE(fa.literal);
  EXPECT_EQ(fa.login, "ann");
  EXPECT_EQ(fa.host, "vm");
  EXPECT_EQ(fa.accounting, "/var/log/acct");

  // A login or title that looks like a flag is a value, not -c.
  ASSERT_TRUE(lpd::parse_filter_args({"-n", "-c", "-j", "-c", "-hvm", "-Zextra"}, &fa, &err));
  EXPECT_FALSE(fa.literal);
  EXPECT_EQ(fa.login, "-c");
  EXPECT_EQ(fa.host, "vm");

  EXPECT_FALSE(lpd::parse_filter_args({"-w80", "-n"}, &fa, &err));
  EXPECT_EQ(err, "option -n lacks its value");
}

TEST(LpdPrintcap, EntriesAsLpdReadsThem) {
  std::vector<lpd::Entry> e = lpd::parse_printcap(
      "# comment:sd=/nowhere:\n"
      "q1|office:\\\n"
      "\t:lp=/var/spool/lpd/q1/device:sd=/var/spool/lpd/q1:\\\n"
      "# a comment between the lines of an entry\n"
      "\t:sd=/second:lo=mylock:tpfd_n=10.0.0.1:\n"
      "\n"
      "bare:lp=:\n"
      "last:sd=/x");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].names, (std::vector<std::string>{"q1", "office"}));
  EXPECT_EQ(e[0].lp, "/var/spool/lpd/q1/device");
  EXPECT_EQ(e[0].sd, "/var/spool/lpd/q1");  // the first field of a name counts
  EXPECT_EQ(e[0].lo, "mylock");
  EXPECT_TRUE(e[1].has_lp);
  EXPECT_EQ(e[1].lp, "");
  EXPECT_EQ(e[1].sd, "/var/spool/lpd");  // lpd's defaults
  EXPECT_EQ(e[1].lo, "lock");
  EXPECT_FALSE(e[2].has_lp);
  EXPECT_EQ(e[2].sd, "/x");
}

TEST(LpdLock, JobNumberFromTheControlFileName) {
  struct Case {
    std::string lock, job;
  } cases[] = {
      {"1247\ncfA000vm\n", "000"}, {"1247\ncfB123host.example\n", "123"}, {"9\ncfA042", "042"},
      {"1247\n", ""},              {"", ""},                             {"1247\ndfA001vm\n", ""},
      {"1247\ncfAvm\n", ""},       {"cfA001vm\n", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(lpd::job_number_from_lock(c.lock), c.job) << c.lock;
}

// A spool folder as lpd leaves it for the filter: the printcap (read from the working directory
// by the test variants), the lock file naming the job's control file, the dummy device.
struct SpoolFolder {
  TempDir dir;
  std::string device() const { return dir.file("device"); }
  void printcap(const std::string &caps, const std::string &more = "") const {
    write_file(dir.file("printcap"), "q1|office:\\\n\t:lp=" + device() + ":sd=" + dir.path() + ":\\\n\t:" + caps +
                                         ":\n" + more);
  }
  void lock(const std::string &text = "1247\ncfA042vm\n") const { write_file(dir.file("lock"), text); }
};

TEST(LpdFilter, HandsTpfeedThePrinterTheJobAndTheMode) {
  SpoolFolder s;
  s.printcap("mx#0:sh");
  s.lock();
  RunResult r = run(bin_path("tpfeed-lpd_echo"), lpd_args(false), "", s.dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, s.device() + " 042\n");
  r = run(bin_path("tpfeed-lpd_echo"), lpd_args(true), "", s.dir.path());
  EXPECT_EQ(r.out, s.device() + " 042 -text\n");
  EXPECT_EQ(r.err, "");
}

TEST(LpdFilter, WhatIsMissingIsSaidAndEndsWithStatusTwo) {
  struct Case {
    const char *what;
    std::string printcap;  // "" : no printcap file
    std::string lock;      // "-" : no lock file
    std::string message;   // a part of the message
  };
  SpoolFolder s;
  const std::string d = s.dir.path();
  const std::string entry = "q1:lp=" + d + "/device:sd=" + d + ":\n";
  const Case cases[] = {
      {"no printcap", "", "1\ncfA001vm\n", "cannot read the printcap file printcap: No such file or directory"},
      {"no entry", "q9:lp=/dev/x:sd=/var/spool/lpd/q9:\n", "1\ncfA001vm\n",
       "no entry in printcap has the spool folder " + d + " (sd=)"},
      {"two entries", entry + "q2:lp=/dev/y:sd=" + d + "/.:\n", "1\ncfA001vm\n",
       "the printcap entries q1 and q2 both have the spool folder " + d},
      {"no lp=", "q1:sd=" + d + ":\n", "1\ncfA001vm\n", "the printcap entry q1 has no lp="},
      {"no lock file", entry, "-", "cannot read lpd's lock file " + d + "/lock: No such file or directory"},
      {"no job in the lock", entry, "1247\n", "lpd's lock file " + d + "/lock names no job"},
      {"a missing value", entry, "1\ncfA001vm\n", "option -h lacks its value"},
  };
  for (const Case &c : cases) {
    unlink(s.dir.file("printcap").c_str());
    unlink(s.dir.file("lock").c_str());
    if (!c.printcap.empty()) write_file(s.dir.file("printcap"), c.printcap);
    if (c.lock != "-") s.lock(c.lock);
    std::vector<std::string> args = lpd_args(false);
    if (std::string(c.what) == "a missing value") args.push_back("-h");
    RunResult r = run(bin_path("tpfeed-lpd_echo"), args, "", d);
    EXPECT_EQ(r.exit_status, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err.rfind("tpfeed-lpd: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

// Through the real tpfeed: the job's bytes in text and in literal mode, and tpfeed's exit status
// passed on (1: try again later; 2: the job cannot be printed).
// One job of a printer at a time: while the printer's previous job (a cancelled one that the
// spooler no longer waits for) holds its dummy device, the next one waits, and then runs.
TEST(LpdFilter, WaitsForThePrintersPreviousJob) {
  FakeServer srv;
  SpoolFolder s;
  s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":tpfd_ld=keep:tpfd_lognm=" + s.dir.file("job.log"));
  s.lock();
  write_file(s.device(), "");
  const int held = open(s.device().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Child c(bin_path("tpfeed-lpd_t"), lpd_args(false), "a\n", s.dir.path());
  ASSERT_TRUE(wait_for_text(s.dir.file("job.log"), "Waiting for the printer's previous job to end\n"));
  EXPECT_FALSE(wait_until([&] { return srv.connections() > 0; }, 0.5)) << "connected while the printer was held";
  close(held);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.exit_status, 0) << read_file(s.dir.file("job.log"));
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "a\n\r\f");
}

TEST(LpdFilter, WholeJobsThroughTpfeed) {
  const std::string input = "first line\nsecond line\n" + random_bytes(3000, 5);
  for (bool literal : {false, true}) {
    FakeServer srv;
    SpoolFolder s;
    s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":tpfd_ld=keep:tpfd_lognm=" + s.dir.file("job.log"));
    s.lock();
    RunResult r = run(bin_path("tpfeed-lpd_t"), lpd_args(literal), input, s.dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err << read_file(s.dir.file("job.log"));
    ASSERT_TRUE(srv.wait_done(1));
    EXPECT_TRUE(srv.received(0) == wire_form(input, literal)) << literal;
    EXPECT_NE(read_file(s.dir.file("job.log")).find(std::string("Data output in ") + (literal ? "binary" : "text")),
              std::string::npos);
  }
  ClosedPort closed;
  struct Case {
    std::string caps;
    int status;
  } cases[] = {
      {"tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str() + ":tpfd_retry=0", 1},
      {"tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str() + ":tpfd_f=/nonexistent/filter", 2},
  };
  for (const Case &c : cases) {
    SpoolFolder s;
    s.printcap(c.caps + ":tpfd_lognm=" + s.dir.file("job.log"));
    s.lock();
    RunResult r = run(bin_path("tpfeed-lpd_t"), lpd_args(false), "a\n", s.dir.path());
    EXPECT_EQ(r.exit_status, c.status) << c.caps << "\n" << read_file(s.dir.file("job.log"));
  }
}

}  // namespace
