// The lpd input filter: lpd's filter arguments, the printcap entry found by the spool folder, the job
// number from the lock file, and, in a fake spool folder, the command line it hands on, its
// messages and exit status 2 when something is missing, one job of a printer at a time, and whole
// jobs through the real tpfeed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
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

// The record in the spool folder names the job's log again only for its own control file, and only
// a name the relay could have made: anyone who can write there must not choose where tpfeed logs.
TEST(LpdLogRecord, NamesOnlyItsJobsLogMadeFromTheTemplate) {
  struct Case {
    std::string record, control_file, log;
  } cases[] = {
      {"cfA042vm\n/tmp/tpfdA1b2C3.log\n", "cfA042vm", "/tmp/tpfdA1b2C3.log"},
      {"cfA042vm\n/tmp/tpfdA1b2C3.log", "cfA042vm", "/tmp/tpfdA1b2C3.log"},
      {"cfA042vm\n/tmp/tpfdA1b2C3.log\n", "cfA043vm", ""},
      {"cfA042vm\n/tmp/tpfdA1b2C3.log\n", "cfA042", ""},
      {"\n/tmp/tpfdA1b2C3.log\n", "", ""},
      {"cfA042vm\n/tmp/tpfd/../x.log\n", "cfA042vm", ""},
      {"cfA042vm\n/etc/tpfdA1b2C3.log\n", "cfA042vm", ""},
      {"cfA042vm\n/tmp/tpfdA1b2C3.log\n\n", "cfA042vm", ""},
      {"cfA042vm/tmp/tpfdA1b2C3.log", "cfA042vm", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(lpd::log_from_record(c.record, c.control_file), c.log) << c.record;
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
  const std::regex line(std::regex_replace(s.device(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                        " 042 retry=-1 lognm=(/tmp/tpfd[A-Za-z0-9]{6}\\.log)( -text)?\n");
  for (bool literal : {false, true}) {
    RunResult r = run(bin_path("tpfeed-lpd_echo"), lpd_args(literal), "", s.dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    EXPECT_EQ(m[2].matched, literal) << r.out;
    unlink(m[1].str().c_str());
    EXPECT_EQ(r.err, "");
  }
  // The entry names the log itself: no name is chosen for it.
  s.printcap("mx#0:sh:tpfd_lognm=" + s.dir.file("job.log"));
  RunResult r = run(bin_path("tpfeed-lpd_echo"), lpd_args(false), "", s.dir.path());
  EXPECT_EQ(r.out, s.device() + " 042 retry=-1\n");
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

// What is no plain file where lpd's printcap or lock file should be — a FIFO, whose open would
// wait for a writer, or a link to /dev/zero, which never ends — is refused at once, named. When the
// tests run as root, the odd file is planted by the user nobody in a folder open to it.
TEST(LpdFilter, OddFilesInsteadOfPrintcapOrLockAreRefused) {
  struct Case {
    const char *file;  // the one that is odd; the other is sound
    bool fifo;         // a FIFO, else a link to /dev/zero
    std::string message;
  };
  SpoolFolder s;
  const std::string d = s.dir.path();
  const bool hostile = geteuid() == 0;
  if (hostile) {
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  }
  const Case cases[] = {
      {"lock", true, "cannot read lpd's lock file " + d + "/lock: not a regular file"},
      {"lock", false, "cannot read lpd's lock file " + d + "/lock: not a regular file"},
      {"printcap", true, "cannot read the printcap file printcap: not a regular file"},
      {"printcap", false, "cannot read the printcap file printcap: not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " link to /dev/zero"));
    unlink(s.dir.file("printcap").c_str());
    unlink(s.dir.file("lock").c_str());
    s.printcap("mx#0");
    s.lock();
    const std::string odd = s.dir.file(c.file);
    unlink(odd.c_str());
    if (hostile) {
      const std::vector<std::string> plant = c.fifo ? std::vector<std::string>{"/usr/bin/mkfifo", odd}
                                                    : std::vector<std::string>{"/bin/ln", "-s", "/dev/zero", odd};
      std::vector<std::string> a = {"--reuid=65534", "--regid=65534", "--clear-groups"};
      a.insert(a.end(), plant.begin(), plant.end());
      ASSERT_EQ(run("/usr/bin/setpriv", a).exit_status, 0);
    } else {
      ASSERT_EQ(c.fifo ? mkfifo(odd.c_str(), 0600) : symlink("/dev/zero", odd.c_str()), 0);
    }
    RunResult r = run(bin_path("tpfeed-lpd_echo"), lpd_args(false), "", d, 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tpfeed-lpd: " + c.message + "\n");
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
  // A failure: its words in the error file (standard error) and in lpq's status file; what no new
  // run mends (a missing port, a missing filter) ends with status 2, so lpd drops it at once, and
  // what may pass with status 1.
  ClosedPort closed;
  const std::string refused = "connection refused by 127.0.0.1 port " + closed.port_str();
  struct Case {
    std::string caps;
    int status;
    std::string err, status_file;  // whole texts; "{DEV}" stands for the device
  } cases[] = {
      {"tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str() + ":tpfd_retry=0", 1,
       "tpfeed: job 042: " + refused + "; try 1 of 1, no tries left\n"
       "tpfeed: job 042: gave up after 1 tries; the last: " + refused + "; job log kept as {LOG}\n",
       "q1: gave up after 1 tries; the last: " + refused + "\n"},
      {"tpfd_n=127.0.0.1", 2,
       "tpfeed: job 042: no TCP port for printer {DEV}: give its entry a tpfd_p= port in the printcap printcap; "
       "job log kept as {LOG}\n",
       "q1: no TCP port for printer {DEV}: give its entry a tpfd_p= port in the printcap printcap\n"},
      {"tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str() + ":tpfd_f=/nonexistent/filter", 2, "", ""},
      // A name the resolver does not know now may be known later: lpd runs the job again.
      {"tpfd_p=" + closed.port_str(), 1,
       "tpfeed: job 042: cannot resolve the host name {DEV} (its entry in the printcap printcap has no tpfd_n= "
       "address); job log kept as {LOG}\n",  // (the name is resolved after the whole entry, tpfd_lognm= included)
       "q1: cannot resolve the host name {DEV} (its entry in the printcap printcap has no tpfd_n= address)\n"},
  };
  for (const Case &c : cases) {
    SpoolFolder s;
    s.printcap(c.caps + ":tpfd_lognm=" + s.dir.file("job.log"));
    s.lock();
    write_file(s.dir.file("status"), "q1 is ready and printing\n");
    RunResult r = run(bin_path("tpfeed-lpd_t"), lpd_args(false), "a\n", s.dir.path());
    EXPECT_EQ(r.exit_status, c.status) << c.caps << "\n" << read_file(s.dir.file("job.log"));
    auto fill = [&](std::string t) {
      t = std::regex_replace(t, std::regex("\\{LOG\\}"), s.dir.file("job.log"));
      return std::regex_replace(t, std::regex("\\{DEV\\}"), s.device());
    };
    if (c.err.empty()) continue;
    EXPECT_EQ(r.err, fill(c.err)) << c.caps;
    EXPECT_EQ(read_file(s.dir.file("status")), fill(c.status_file)) << c.caps;
  }
}

// LPRng's form: the printer and the job on the command line, and every step on standard error,
// which LPRng shows in lpq's status.
TEST(LpdFilter, LprngFormTellsEveryStepOnStandardError) {
  ClosedPort closed;
  SpoolFolder s;
  s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str() + ":tpfd_retry=0");
  RunResult r = run(bin_path("tpfeed-lpd_t"), {"--lprng", s.device(), "42"}, "a\n", s.dir.path());
  EXPECT_EQ(r.exit_status, 1);
  const std::string refused = "connection refused by 127.0.0.1 port " + closed.port_str();
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.err, m, std::regex("tpfeed: job 42: Connecting to 127\\.0\\.0\\.1 port " + closed.port_str() +
                                                     "\ntpfeed: job 42: " + refused + "; try 1 of 1, no tries left\n"
                                                     "tpfeed: job 42: gave up after 1 tries; the last: " + refused +
                                                     "; job log kept as (/tmp/tpfd[A-Za-z0-9]{6}\\.log)\n")))
      << r.err;
  unlink(m[1].str().c_str());
  r = run(bin_path("tpfeed-lpd_t"), {"--lprng", s.device()}, "", s.dir.path());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "tpfeed-lpd: --lprng needs the printer (the lp= device) and the job number\n");
}

// LPRng's lprm sends SIGHUP, SIGINT and SIGQUIT at once: SIGQUIT alone goes on to tpfeed as a
// cancel too, and tpfeed-lpd ends by the job's status, not by the signal's default.
TEST(LpdFilter, SigquitReachesTpfeedAsACancel) {
  ClosedPort closed;
  SpoolFolder s;
  s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str());
  Child c(bin_path("tpfeed-lpd_t"), {"--lprng", s.device(), "7"}, "a\n", s.dir.path());
  EXPECT_TRUE(c.wait_for_err("try 2, next in 2 s\n", 20));
  c.signal(SIGQUIT);
  RunResult r = c.wait(5);
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_EQ(r.exit_status, 2) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("job log kept as (/tmp/tpfd[A-Za-z0-9]{6}\\.log)\n"))) << r.err;
  EXPECT_NE(read_file(m[1].str()).find("Received SIGQUIT signal."), std::string::npos);
  unlink(m[1].str().c_str());
}

// A printer that cannot be reached: the job keeps trying (no retry limit under lpd), lpq's status
// file tells the last attempt in words, and lpd's cancel reaches tpfeed, which ends the job.
TEST(LpdFilter, UnreachablePrinterKeepsTryingAndSaysSoUntilCancelled) {
  ClosedPort closed;
  SpoolFolder s;
  s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str());
  s.lock();
  write_file(s.dir.file("status"), "q1 is ready and printing\n");
  Child c(bin_path("tpfeed-lpd_t"), lpd_args(false), "a\n", s.dir.path());
  const std::string third = "q1: connection refused by 127.0.0.1 port " + closed.port_str() + "; try 3, next in 3 s\n";
  EXPECT_TRUE(wait_until([&] { return read_file(s.dir.file("status")) == third; }, 20)) << read_file(s.dir.file("status"));
  c.signal(SIGINT);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.err.find("tpfeed: job 042: connection refused by 127.0.0.1 port " + closed.port_str() +
                       "; try 3, next in 3 s\n"),
            std::string::npos)
      << r.err;
  // lpd runs the job again after a status 1: each run of the same job reuses the one log.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("job log kept as (/tmp/tpfd[A-Za-z0-9]{6}\\.log)\n"))) << r.err;
  const std::string log = m[1].str();
  EXPECT_NE(read_file(log).find("Received SIGINT signal."), std::string::npos);
  s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + closed.port_str() + ":tpfd_retry=0");
  r = run(bin_path("tpfeed-lpd_t"), lpd_args(false), "a\n", s.dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("job log kept as " + log + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(log).find("Received SIGINT signal."), std::string::npos);  // replaced, not added to
  // Another job gets a log of its own; once it is printed, its log goes.
  FakeServer srv;
  s.printcap("tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str());
  s.lock("1247\ncfA043vm\n");
  r = run(bin_path("tpfeed-lpd_t"), lpd_args(false), "a\n", s.dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(file_exists(log));
  EXPECT_FALSE(file_exists(s.dir.file("tpfeed-log")));
  unlink(log.c_str());
}

}  // namespace
