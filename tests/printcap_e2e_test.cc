// The printcap lookup as the spooler sees it: the real program, a printcap in its working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

struct Job {
  TempDir dir;
  RunResult r;
  std::string log;
  // Runs tpfeed_t for printer with the given printcap; the log is kept at log_path (default
  // "job.log" in the folder) through lognm= unless the test names its own.
  void run_job(const std::string &printcap, const std::string &printer, std::vector<std::string> extra = {},
               const std::string &log_path = "") {
    write_file(dir.file("printcap"), printcap);
    std::vector<std::string> args = {printer, "job7", "-ld"};
    if (log_path.empty()) args.push_back("lognm=" + dir.file("job.log"));
    args.insert(args.end(), extra.begin(), extra.end());
    r = run(bin_path("tpfeed_t"), args, "data\n", dir.path(), 60);
    log = unstamp(read_file(log_path.empty() ? dir.file("job.log") : log_path));
  }
};

TEST(PrintcapJob, EntryFoundAndSettingsSummarised) {
  Job j;
  // No port anywhere: the job stops at the connection, after the whole lookup and summary.
  j.run_job("net1|office:\\\n\t:lp=net1:tpfd_n=192.168.1.20:tpfd_pp=3:tpfd_s=LPT1:\\\n\t:tpfd_q=disable:tpfd_cd=4:\n",
            "net1");
  EXPECT_EQ(j.r.exit_status, 1);
  std::string want =
      "\t\t log file renamed to " + j.dir.file("job.log") + "\n"
      "TT Printer Name is lp=net1\n"
      "\t\t Printcap file: printcap\n"
      "\t\t Printcap position 0\n"
      "         Queuing disabled. Connect delay 4.\n"
      "         Log disposal disabled\n"
      "         Data output in text mode\n"
      "         Max Retries: 399.\n"
      "         Connecting to Server: 192.168.1.20, Port: 0, Phy_port: 3\n"
      "         Service name: LPT1\n"
      "TT FATAL ERROR -  no TCP port specified\n";
  ASSERT_GT(j.log.size(), want.size());
  EXPECT_EQ(j.log.substr(j.log.size() - want.size()), want) << j.log;
}

TEST(PrintcapJob, FailuresBeforeConnectingEndWithStatusTwo) {
  struct Case {
    std::string printcap, printer, fatal;
    std::vector<std::string> words = {};
  } cases[] = {
      {"other:lp=other:tpfd_n=1.2.3.4:\n", "net1", "get_server_info: No printcap or print data entry for device"},
      {"x:lp=" + std::string(64, 'a') + ".x:\n", std::string(64, 'a') + ".x",
       "could not resolve printer name and no IP in printcap"},
      {"x:lp=net1:tpfd_n=1.2.3.4:tpfd_pt=0123456789:\n", "net1", "value of tpfd_pt= too long"},
      // A port beyond 65535 is refused, never cut to its low 16 bits (4294967811 would be 515).
      {"x:lp=net1:tpfd_n=127.0.0.1:tpfd_p=4294967811:\n", "net1", "tpfd_p=4294967811 is out of range (1 to 65535)"},
      {"x:lp=net1:tpfd_n=127.0.0.1:tpfd_p=9100:tpfd_pp=70000:\n", "net1",
       "tpfd_pp=70000 is out of range (1 to 65535)"},
      {"x:lp=net1:tpfd_n=127.0.0.1:\n", "net1", "TCP port 4294967811 is out of range (1 to 65535)", {"4294967811"}},
      {"x:lp=net1:tpfd_n=127.0.0.1:tpfd_p=9100:\n", "net1", "phyport=70000 is out of range (1 to 65535)",
       {"phyport=70000"}},
  };
  for (const auto &c : cases) {
    Job j;
    j.run_job(c.printcap, c.printer, c.words);
    EXPECT_EQ(j.r.exit_status, 2) << c.fatal;
    EXPECT_NE(j.log.find("TT FATAL ERROR -  " + c.fatal + "\n"), std::string::npos) << j.log;
    EXPECT_EQ(j.log.find("Connecting to Server"), std::string::npos);
  }
  // A printcap that cannot be read.
  Job j;
  j.run_job("", "net1");
  EXPECT_EQ(j.r.exit_status, 2);
}

TEST(PrintcapJob, LogTakesTheEntrysNameAndReplacesAFileThere) {
  Job j;
  std::string target = j.dir.file("net1.log");
  write_file(target, "somebody else's text\n");
  write_file(j.dir.file("printcap"), "net1:lp=net1:tpfd_n=10.9.8.7:tpfd_lognm=" + target + ":\n");
  RunResult r = run(bin_path("tpfeed_t"), {"net1", "job7", "-ld"}, "", j.dir.path(), 60);
  EXPECT_EQ(r.exit_status, 1);
  std::string log = read_file(target);
  EXPECT_EQ(log.find("somebody else's text"), std::string::npos);
  EXPECT_NE(log.find("\t\t log file renamed to " + target + "\n"), std::string::npos);
  EXPECT_NE(log.find("FATAL ERROR -  no TCP port specified"), std::string::npos);
}

TEST(PrintcapJob, CommandLineLogNameWinsOverTheEntry) {
  Job j;
  std::string mine = j.dir.file("mine.log");
  j.run_job("net1:lp=net1:tpfd_n=10.9.8.7:tpfd_lognm=" + j.dir.file("entry.log") + ":\n", "net1",
            {"lognm=" + mine}, mine);
  EXPECT_EQ(j.r.exit_status, 1);
  EXPECT_FALSE(file_exists(j.dir.file("entry.log")));
  EXPECT_NE(j.log.find("Printer Name is lp=net1"), std::string::npos);
}

TEST(PrintcapJob, RefusedKeywordLeavesTheLogWhereTheCommandLineSays) {
  Job j;
  j.run_job("net1:lp=net1:tpfd_n=1.2.3.4:\n", "net1", {"pt=0123456789"});
  EXPECT_EQ(j.r.exit_status, 2);
  std::string want = "TCP/IP INTERFACE=SOCKETS\n\t\t log file renamed to " + j.dir.file("job.log") +
                     "\nTT FATAL ERROR -  value of pt= too long\n";
  ASSERT_GE(j.log.size(), want.size());
  EXPECT_EQ(j.log.substr(j.log.size() - want.size()), want) << j.log;
}

TEST(PrintcapJob, PrintcapSearchDisabled) {
  Job j;
  j.run_job("", "127.0.0.1", {"-pc"});
  EXPECT_EQ(j.r.exit_status, 1);
  EXPECT_NE(j.log.find("TT Printer Name is lp=127.0.0.1\n\t\t Printcap search disabled\n"), std::string::npos);
  EXPECT_NE(j.log.find("Connecting to Server: 127.0.0.1, Port: 0\n"), std::string::npos);
}

// The job for net2 goes to net2's server whatever the shape of the entry before it, and of its own
// last line: line ends in CR LF, blanks after the last ":", no closing ":", blank lines and comments
// between entries. "Printcap position" names the first byte of net2's entry.
TEST(PrintcapJob, EntryEndsAtItsOwnLineEnd) {
  FakeServer srv1, srv2;
  const std::string e1 = "net1:lp=net1:tpfd_n=127.0.0.1:tpfd_p=" + srv1.port_str();
  const std::string e2 = "net2:lp=net2:tpfd_n=127.0.0.1:tpfd_p=" + srv2.port_str();
  const std::string e2_cont = "net2|second:\\\n\t:lp=net2:tpfd_n=127.0.0.1:\\\n\t:tpfd_p=" + srv2.port_str() + ":\n";
  struct Case {
    const char *name;
    std::string printcap;
  } cases[] = {
      {"written the usual way", e1 + ":\n" + e2_cont},
      {"no closing colon before", e1 + "\n" + e2 + ":\n"},
      {"blank after the last colon", e1 + ": \n" + e2 + ":\n"},
      {"tab after the last colon", e1 + ":\t\n" + e2 + ":\n"},
      {"CR LF line ends", e1 + ":\r\n" + "net2|second:\\\r\n\t:lp=net2:tpfd_n=127.0.0.1:\\\r\n\t:tpfd_p=" +
                              srv2.port_str() + ":\r\n"},
      {"one entry in CR LF", e2 + ":\r\n"},
      {"two blank lines before", e1 + ":\n\n\n" + e2 + ":\n"},
      {"blank lines and comments before", e1 + ":\n\n# the second printer below\n  \n#\n" + e2_cont},
      {"no closing colon on its own last line", e1 + ":\n" + e2 + " \n"},
      {"its lp= field last, without a colon", e1 + ":\n" + "net2:tpfd_n=127.0.0.1:tpfd_p=" + srv2.port_str() +
                                                   ":lp=net2\r\n"},
  };
  int sent = 0;
  for (const Case &c : cases) {
    Job j;
    j.run_job(c.printcap, "net2");
    EXPECT_EQ(j.r.exit_status, 0) << c.name << "\n" << j.log;
    EXPECT_EQ(srv1.connections(), 0) << c.name << ": the job went to net1's server";
    ASSERT_TRUE(srv2.wait_done(++sent)) << c.name;
    EXPECT_EQ(srv2.received(sent - 1), "data\n\r\f") << c.name;
    const size_t at = c.printcap.find("net2");
    EXPECT_NE(j.log.find("\t\t Printcap file: printcap\n\t\t Printcap position " + std::to_string(at) + "\n"),
              std::string::npos)
        << c.name << "\n" << j.log;
  }
}

// A printcap that cannot be read is named, with the reason in words, on a stamped line before the
// fatal-error line. The job runs as an unprivileged user, for whom a mode-0600 file of root's is
// unreadable.
TEST(PrintcapJob, UnreadablePrintcapIsNamedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the job as another user";
  struct Case {
    const char *kind, *reason;
  } cases[] = {{"no permission", "Permission denied"}, {"missing", "No such file or directory"},
               {"folder", "Is a directory"}};
  for (const Case &c : cases) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);  // shared like /tmp: the log may move into it
    if (std::string(c.kind) == "folder") {
      ASSERT_EQ(mkdir(dir.file("printcap").c_str(), 0755), 0);
    } else if (std::string(c.kind) == "no permission") {
      write_file(dir.file("printcap"), "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=9:\n", 0600);
    }
    RunResult r = run("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", bin_path("tpfeed_t"), "p1", "job1", "-ld",
                       "lognm=" + dir.file("job.log")},
                      "a\n", dir.path(), 20);
    EXPECT_EQ(r.exit_status, 2) << c.kind << r.err;
    std::string log = unstamp(read_file(dir.file("job.log")));
    std::string want = std::string("TT Printer Name is lp=p1\n") + "TT Cannot read printcap file printcap: " + c.reason +
                       "\nTT FATAL ERROR -  get_server_info: No printcap or print data entry for device\n";
    ASSERT_GE(log.size(), want.size()) << log;
    EXPECT_EQ(log.substr(log.size() - want.size()), want) << c.kind;
  }
}

// "log=/tmp/" and the like name the folder the log is in already: the log stays, and nothing about
// a rename is logged.
TEST(PrintcapJob, LogMovedToWhereItIsStaysSilently) {
  FakeServer srv;
  for (const char *word : {"log=/tmp/", "log=/tmp//", "log=/tmp/."}) {
    TempDir dir;
    write_file(dir.file("printcap"), "");
    // The program under a name of its own, so its log can be told apart by the start banner.
    const std::string self = dir.file("tpfeed-run");
    ASSERT_EQ(symlink(bin_path("tpfeed_t").c_str(), self.c_str()), 0);
    RunResult r = run(self, {"127.0.0.1", "job1", "-pc", srv.port_str(), "-ld", word}, "a\n", dir.path(), 30);
    EXPECT_EQ(r.exit_status, 0) << word;
    RunResult ls = run("/bin/sh", {"-c", "grep -l -F 'In " + self + " (' /tmp/tpfd*.log || true"});
    std::vector<std::string> found = lines_of(ls.out);
    ASSERT_EQ(found.size(), 1u) << word << ": the log was not kept under its name";
    std::string log = read_file(found[0]);
    EXPECT_EQ(log.find("log file renamed"), std::string::npos) << word << "\n" << log;
    EXPECT_EQ(log.find("log rename failed"), std::string::npos) << word << "\n" << log;
    EXPECT_NE(log.find("Remote print complete\n"), std::string::npos) << log;
    unlink(found[0].c_str());
  }
}

}  // namespace
