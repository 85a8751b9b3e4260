#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/printcap.h"
#include "config/printcap_read.h"
#include "config/settings.h"
#include "driver/job_state.h"
#include "link/address.h"
#include "log/job_log.h"
#include "tests/e2e_util.h"
#include "tests/log_fixture.h"
#include "util/io.h"

namespace {

// A host name that the resolver refuses at once, without asking any name server: its first
// label is longer than 63 characters.
const std::string kUnresolvable = std::string(64, 'a') + ".x";

class PrintcapTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    path_ = dir_.file("printcap");
    use_printcap_file(path_.c_str());
  }
  // A job from the command line "tpfeed words...", reading the test's printcap.
  void job(const std::vector<std::string> &words = {}) {
    start_job_state(words);
    use_printcap_file(path_.c_str());
  }
  // Writes the printcap and looks name up as a job does, the server's address included; 0 or -1.
  int lookup(const std::string &printcap, const char *name) {
    write_file(path_, printcap);
    return find_server(name);
  }
  static int find_server(const char *name) {
    return get_server_info(name) == 0 && resolve_server(name) == kAddressSet ? 0 : -1;
  }
  // The flag settings an entry's words give (binary and remove_log at their start unless named).
  struct Flags {
    int binary = 0;
    int remove_log = 1;
    int dump_datagrams;
    int check_completion;
  };
  void expect_flags(const Flags &f) {
    EXPECT_EQ(settings.binary, f.binary);
    EXPECT_EQ(settings.remove_log, f.remove_log);
    EXPECT_EQ(settings.dump_datagrams, f.dump_datagrams);
    EXPECT_EQ(settings.check_completion, f.check_completion);
  }
  // The log without its stamps and without the file path.
  std::string log_lines() {
    std::string t = unstamp(log_text());
    size_t at;
    while ((at = t.find(path_)) != std::string::npos) t.replace(at, path_.size(), "PC");
    return t;
  }
  std::string addr() const {
    in_addr a{settings.server_address};
    return inet_ntoa(a);
  }
  // The server the settings name: address and TCP port.
  std::string server() const { return addr() + ":" + std::to_string(ntohs(settings.tcp_port)); }
  std::string path_;
};

TEST_F(PrintcapTest, EntryOverContinuationLines) {
  ASSERT_EQ(lookup("other|x:\\\n\t:lp=other:tpfd_n=10.0.0.1:\n"
                   "net1|office printer:\\\n\t:lp=net1:tpfd_n=192.168.1.20:tpfd_p=515:\\\n"
                   "\t:tpfd_ld=keep:tpfd_q=disable:\n",
                   "net1"),
            0);
  EXPECT_EQ(server(), "192.168.1.20:515");
  EXPECT_EQ(settings.remove_log, 0);
  EXPECT_EQ(settings.queued, 0);
  EXPECT_EQ(printcap.stream, nullptr);
  EXPECT_EQ(log_lines(), "TT Printer Name is lp=net1\n\t\t Printcap file: PC\n\t\t Printcap position 38\n");
}

TEST_F(PrintcapTest, EntryLastOfALargeFile) {
  // Far past any read-buffer size: the entry is found at its offset and its values come from it.
  std::string pc = "# many printers\n";
  for (int i = 0; i < 10000; ++i)
    pc += "p" + std::to_string(i) + "|printer:\\\n\t:lp=p" + std::to_string(i) + ":tpfd_n=10.0.0.1:tpfd_p=9100:\n";
  const size_t at = pc.size();
  pc += "last|the last one:\\\n# inside\n\t:lp=last:tpfd_n=127.0.0.2:tpfd_p=631\r\n# no newline";
  ASSERT_EQ(lookup(pc, "last"), 0);
  EXPECT_EQ(server(), "127.0.0.2:631");
  EXPECT_EQ(printcap.entry_offset, static_cast<long>(at));
  EXPECT_NE(log_lines().find("\t\t Printcap position " + std::to_string(at) + "\n"), std::string::npos);
}

// The searches over a printcap in memory, without a file.
TEST(PrintcapSearch, InMemory) {
  const std::string pc = "#c\na:lp=a:tpfd_p=1:\n\n  b|x:\\\n#:tpfd_p=9:\n\t:lp=b:tpfd_s=S:tpfd_f=cut";
  EXPECT_EQ(printcap_find_entry(pc.data(), pc.size(), "lp=a"), 3);
  const long b = printcap_find_entry(pc.data(), pc.size(), "lp=b");
  EXPECT_EQ(b, static_cast<long>(pc.find("  b|")));
  EXPECT_EQ(printcap_find_entry(pc.data(), pc.size(), "lp=c"), -1);
  EXPECT_EQ(printcap_find_entry(pc.data(), 0, "lp=a"), -1);
  char out[8];
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), 3, "tpfd_p=", out, sizeof out), 1);
  EXPECT_STREQ(out, "1");
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), b, "tpfd_p=", out, sizeof out), -1);  // only in a comment
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), b, "tpfd_s=", out, sizeof out), 1);
  EXPECT_STREQ(out, "S");
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), b, "tpfd_f=", out, sizeof out), -3);  // cut off by the end
  EXPECT_STREQ(out, "");
  EXPECT_EQ(printcap_value(pc.data(), pc.size(), b, "tpfd_s=", out, 1), -2);
}

// A random printcap made of the pieces the rules care about: comment and blank lines between and
// inside entries, continued lines, CRs, empty fields, names that are parts of other names, and a
// last line with or without its newline.
std::string random_printcap(std::mt19937 &rng, size_t entries) {
  const char *names[] = {"a", "b", "ab", "a b", "lp=a", "", "#"};
  const char *caps[] = {"tpfd_p=9100", "tpfd_s=LPT1", "tpfd_n=1.2.3.4", "tpfd_p=", "tpfd_pcs=x\\\n\ty", "", "xtpfd_s=no"};
  std::string pc;
  auto pick = [&rng](const auto &arr) { return std::string(arr[rng() % std::size(arr)]); };
  for (size_t i = 0; i < entries; ++i) {
    switch (rng() % 6) {
      case 0: pc += "# comment lp=" + pick(names) + (rng() % 2 ? "\\" : "") + "\n"; break;
      case 1: pc += rng() % 2 ? "\n" : " \t\r\n"; break;
      default: break;
    }
    pc += pick(names) + "|printer";
    for (auto f = rng() % 5; f > 0; --f) {
      pc += ":";
      switch (rng() % 6) {
        case 0: pc += "\\\n"; break;
        case 1: pc += "\\\n# inside\n\t"; break;
        case 2: pc += "\\\r\n  "; break;
        default: break;
      }
      pc += rng() % 2 ? "lp=" + pick(names) : pick(caps);
    }
    pc += rng() % 3 ? ":" : rng() % 2 ? " \r" : "";
    if (rng() % 4) pc += std::string(rng() % 300, 'x');  // makes entries longer than small windows
    pc += "\n";
  }
  if (rng() % 2 && !pc.empty()) pc.pop_back();
  return pc;
}

// The printcap on a descriptor: a memory file, or a pipe written in pieces of random sizes (so
// that reads end anywhere).
struct PrintcapSource {
  int fd = -1;
  std::thread writer;
  PrintcapSource(const std::string &pc, bool through_pipe) {
    if (!through_pipe) {
      fd = memfd_create("printcap", MFD_CLOEXEC);
      if (fd >= 0 && (write_all(fd, pc.data(), pc.size()) < 0 || lseek(fd, 0, SEEK_SET) != 0)) fd = -1;
      return;
    }
    int p[2];
    if (pipe(p) != 0) return;
    fd = p[0];
    writer = write_in_pieces(p[1], pc, 700);
  }
  ~PrintcapSource() {
    if (fd >= 0) close(fd);  // a writer still writing gets a broken pipe and stops
    if (writer.joinable()) writer.join();
  }
};

// The search a window at a time finds what the search over the whole file finds, and the entry it
// keeps gives the same values, whatever the window's size and wherever reads end.
TEST(PrintcapSearch, WindowGivesWhatTheWholeFileGives) {
  std::mt19937 rng(21);
  const char *lnames[] = {"tpfd_p=", "tpfd_s=", "tpfd_n=", "tpfd_pcs=", "lp="};
  const std::string keys[] = {"lp=a", "lp=b", "lp=ab", "lp=a b", "lp=lp=a", "lp=", "lp=#", "lp=zz", "", "x\\\n\ty", "a"};
  signal(SIGPIPE, SIG_IGN);
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string pc = random_printcap(rng, 1 + rng() % 40);
    const std::string &key = keys[rng() % std::size(keys)];
    const long want = printcap_find_entry(pc.data(), pc.size(), key.c_str());
    found += want >= 0;
    for (size_t window : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}, size_t{65536}}) {
      for (bool through_pipe : {false, true}) {
        if (through_pipe && window != 100) continue;
        PrintcapSource src(pc, through_pipe);
        ASSERT_GE(src.fd, 0);
        long at = -5;
        std::string entry;
        const int r = printcap_search_fd(src.fd, key.c_str(), window, &at, &entry);
        const std::string what = "round " + std::to_string(round) + " window " + std::to_string(window);
        ASSERT_EQ(r, want >= 0 ? 0 : -1) << what;
        if (r != 0) continue;
        ASSERT_EQ(at, want) << what;
        ASSERT_LE(entry.size(), pc.size() - static_cast<size_t>(at)) << what;
        EXPECT_EQ(entry, pc.substr(static_cast<size_t>(at), entry.size())) << what;
        for (const char *lname : lnames) {
          for (unsigned cap : {1u, 4u, 80u}) {
            char a[80], b[80];
            const int va = printcap_value(pc.data(), pc.size(), want, lname, a, cap);
            const int vb = printcap_value(entry.data(), entry.size(), 0, lname, b, cap);
            EXPECT_EQ(vb, va) << what << " " << lname;
            if (va >= 0 && vb == va) {
              EXPECT_STREQ(b, a) << what << " " << lname;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(found, 100);  // the printcaps and keys do meet
}

TEST_F(PrintcapTest, KeyMustBeAWholeField) {
  for (const char *pc : {"p:lp=lp0:tpfd_n=1.2.3.4:\n", "p:xlp=lp:tpfd_n=1.2.3.4:\n", "", "#lp=lp:\n"}) {
    EXPECT_EQ(lookup(pc, "lp"), -1) << pc;
    EXPECT_EQ(printcap.stream, nullptr);
  }
  EXPECT_NE(log_text().find("FATAL ERROR -  get_server_info: No printcap or print data entry for device\n"),
            std::string::npos);
  use_printcap_file("/nonexistent/printcap");
  EXPECT_EQ(get_server_info("lp"), -1);
}

TEST_F(PrintcapTest, CapabilityNamesMatchOnlyAtAFieldStart) {
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_pp=7:xtpfd_s=no:\n", "p"), 0);
  EXPECT_EQ(settings.tcp_port, 0);  // "_p=" is not found in "_pp="
  EXPECT_EQ(ntohs(settings.physical_port), 7);
  EXPECT_STREQ(settings.service, "");
  job();
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_p=9:tpfd_p=10:tpfd_s=LPT1:tpfd_s=LPT2:\n", "p"), 0);
  EXPECT_EQ(ntohs(settings.tcp_port), 9);  // the first of duplicates decides
  EXPECT_EQ(settings.physical_port, 0);
  EXPECT_STREQ(settings.service, "LPT1");
}

TEST_F(PrintcapTest, RawValuesMaySpanLines) {
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_pcs=a\\b\\\n\tc^d\\033:tpfd_scs=\\f:\n", "p"), 0);
  EXPECT_STREQ(settings.prefix_string, "a\\b\\\n\tc^d\\033");
  EXPECT_STREQ(settings.suffix_string, "\\f");
}

TEST_F(PrintcapTest, ValueCutOffByTheEndOfTheFile) {
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_s=LPT1", "p"), 0);
  EXPECT_STREQ(settings.service, "");
  EXPECT_NE(log_lines().find("TT Format error in printcap entry _s=\n"), std::string::npos);
}

TEST_F(PrintcapTest, CommentsAndEmptyLines) {
  ASSERT_EQ(lookup("# a comment\n#another\nfirst:lp=first:tpfd_n=1.1.1.1:\n\n# between\n"
                   "p|x:\\\n# inside the entry\n\t:lp=p:tpfd_n=1.2.3.4:\\\n#:tpfd_p=99:\\\n\t:tpfd_p=9:\n"
                   "# last line without newline",
                   "p"),
            0);
  EXPECT_EQ(server(), "1.2.3.4:9");
  job();
  // A "#" after blanks is an ordinary character: that line is part of the entry.
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:\\\n  #:tpfd_p=77:\n", "p"), 0);
  EXPECT_EQ(ntohs(settings.tcp_port), 77);
}

TEST_F(PrintcapTest, CapabilitiesComeOnlyFromTheMatchingEntry) {
  // The first entry's last line has no closing ":": the second entry still starts on its own line,
  // and the first entry's last value ends at its line's end.
  const std::string pc = "a:lp=a:tpfd_n=1.1.1.1:tpfd_p=11 \r\nb:lp=b:tpfd_n=2.2.2.2:tpfd_p=22:\n";
  ASSERT_EQ(lookup(pc, "b"), 0);
  EXPECT_EQ(server(), "2.2.2.2:22");
  EXPECT_EQ(printcap.entry_offset, static_cast<long>(pc.find("b:")));
  job();
  ASSERT_EQ(lookup(pc, "a"), 0);
  EXPECT_EQ(ntohs(settings.tcp_port), 11);
  job();
  // A capability of a later entry is not the found entry's.
  ASSERT_EQ(lookup("a:lp=a:tpfd_n=1.1.1.1:\nb:lp=b:tpfd_p=22:\n", "a"), 0);
  EXPECT_EQ(settings.tcp_port, 0);
}

TEST_F(PrintcapTest, BadValuesAreLogged) {
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_ld=drop:tpfd_q=on:tpfd_text=maybe:tpfd_terse=enable:"
                   "tpfd_tc=enable:\n",
                   "p"),
            0);
  expect_flags({.remove_log = 1, .dump_datagrams = 0, .check_completion = 0});
  std::string l = log_lines();
  std::string want = "\t\t Bad log disposal printcap entry\n\t\t Bad queuing printcap entry\n"
                     "\t\t Bad text flag in printcap\n\t\t Bad termination connect flag in printcap\n";
  EXPECT_EQ(l.substr(l.size() - want.size()), want);
}

TEST_F(PrintcapTest, AcceptedValues) {
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_text=disable:tpfd_terse=disable:tpfd_tc=disable:"
                   "tpfd_f=/bin/cat:tpfd_ps=PS:tpfd_pt=T:tpfd_pi=-4:tpfd_pr=OK:tpfd_dd=D:tpfd_cd=10:\n",
                   "p"),
            0);
  expect_flags({.binary = 1, .dump_datagrams = 1, .check_completion = 1});
  EXPECT_STREQ(settings.filter_name, "/bin/cat");
  EXPECT_STREQ(settings.poll_string, "PS");
  EXPECT_STREQ(settings.poll_trigger, "T");
  EXPECT_EQ(settings.poll_interval, -4);
  EXPECT_STREQ(settings.poll_response, "OK");
  EXPECT_STREQ(settings.delay_trigger, "D");
  EXPECT_EQ(settings.connect_delay, 10);
}

TEST_F(PrintcapTest, CommandLinePrecedence) {
  job({"p", "job1", "515", "phyport=2", "service=CMD", "filter=/bin/true", "ps=cmdps", "pi=3", "cd=5", "retry=7",
       "text=enable"});
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_p=631:tpfd_pp=4:tpfd_s=PC:tpfd_f=/bin/cat:tpfd_ps=pcps:"
                   "tpfd_pi=9:tpfd_cd=10:tpfd_retry=2:tpfd_text=disable:\n",
                   "p"),
            0);
  EXPECT_EQ(ntohs(settings.tcp_port), 515);
  EXPECT_EQ(ntohs(settings.physical_port), 2);
  EXPECT_STREQ(settings.service, "CMD");
  EXPECT_STREQ(settings.filter_name, "/bin/true");
  EXPECT_STREQ(settings.poll_string, "cmdps");
  EXPECT_EQ(settings.poll_interval, 3);
  EXPECT_EQ(settings.connect_delay, 10);  // the printcap wins for the connect delay and the retries
  EXPECT_EQ(settings.max_connects, 3);
  EXPECT_EQ(settings.binary, 0);
  std::string l = log_lines();
  for (const char *line :
       {"\t\t Server port passed, ignoring printcap\n", "\t\t Physical port passed, ignoring printcap\n",
        "\t\t Service name passed, ignoring printcap\n", "\t\t Filter parameter passed, ignoring printcap\n"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
}

TEST_F(PrintcapTest, RetryArithmetic) {
  struct Case {
    const char *value;
    int max;
  } cases[] = {{"-1", 0}, {"-2", -1}, {"0", 1}, {"4", 5}};
  for (const auto &c : cases) {
    job();
    ASSERT_EQ(lookup(std::string("p:lp=p:tpfd_n=1.2.3.4:tpfd_retry=") + c.value + ":\n", "p"), 0);
    EXPECT_EQ(settings.max_connects, c.max) << c.value;
  }
}

// tpfd_eof= is used when the command line set no eof=; a negative value is no wait.
TEST_F(PrintcapTest, EofWait) {
  struct Case {
    int command_line;
    const char *cap;
    int wait;
  } cases[] = {
      {-1, "tpfd_eof=7:", 7}, {-1, "tpfd_eof=-4:", 0}, {-1, "", -1}, {3, "tpfd_eof=7:", 3}, {0, "tpfd_eof=7:", 0}};
  for (const auto &c : cases) {
    if (c.command_line < 0)
      job();
    else
      job({"p", "job1", "eof=" + std::to_string(c.command_line)});
    ASSERT_EQ(lookup(std::string("p:lp=p:tpfd_n=1.2.3.4:") + c.cap + "\n", "p"), 0);
    EXPECT_EQ(settings.eof_wait, c.wait) << c.cap << " " << c.command_line;
  }
}

TEST_F(PrintcapTest, AddressResolvedThroughThePrinterName) {
  for (const char *n : {"tpfd_n=somehost:", "tpfd_n=255.255.255.255:", "tpfd_n=:", ""}) {
    job();
    ASSERT_EQ(lookup(std::string("localhost:lp=localhost:") + n + "\n", "localhost"), 0) << n;
    EXPECT_EQ(addr(), "127.0.0.1");
  }
  EXPECT_NE(log_lines().find("\t\t Printer name localhost resolved by system call\n"), std::string::npos);
  EXPECT_EQ(lookup("x:lp=" + kUnresolvable + ":\n", kUnresolvable.c_str()), -1);
  EXPECT_EQ(printcap.stream, nullptr);
  EXPECT_NE(log_text().find("FATAL ERROR -  could not resolve printer name and no IP in printcap\n"),
            std::string::npos);
}

TEST_F(PrintcapTest, PrintcapSearchDisabled) {
  job({"10.1.2.3", "job1", "-pc"});
  use_printcap_file("/nonexistent/printcap");
  ASSERT_EQ(find_server("10.1.2.3"), 0);
  EXPECT_EQ(addr(), "10.1.2.3");
  ASSERT_EQ(find_server("localhost"), 0);
  EXPECT_EQ(addr(), "127.0.0.1");
  EXPECT_EQ(log_lines(), "TT Printer Name is lp=10.1.2.3\n\t\t Printcap search disabled\n"
                         "TT Printer Name is lp=localhost\n\t\t Printcap search disabled\n");
  std::string name = "1" + kUnresolvable;  // begins with a digit but is no dotted address
  EXPECT_EQ(find_server(name.c_str()), -1);
  EXPECT_NE(log_text().find("FATAL ERROR -  could not resolve printer name\n"), std::string::npos);
}

TEST_F(PrintcapTest, TooLongTextsFailTheLookup) {
  std::string at_cap(9, 't');
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_pt=" + at_cap + ":\n", "p"), 0);
  EXPECT_EQ(std::string(settings.poll_trigger), at_cap);
  job();
  EXPECT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_pt=" + at_cap + "t:\n", "p"), -1);
  EXPECT_EQ(printcap.stream, nullptr);
  EXPECT_NE(log_text().find("FATAL ERROR -  value of tpfd_pt= too long\n"), std::string::npos);
  std::string name(77, 'n');
  EXPECT_EQ(get_server_info(name.c_str()), -1);
  EXPECT_NE(log_text().find("FATAL ERROR -  printer name too long\n"), std::string::npos);
  std::string ok_name(76, 'n');
  EXPECT_EQ(lookup("x:lp=" + ok_name + ":tpfd_n=1.2.3.4:\n", ok_name.c_str()), 0);
}

TEST_F(PrintcapTest, LogRenamedByTheEntry) {
  std::string target = dir_.file("renamed.log");
  write_file(target, "an older file\n");
  std::string old = job_log.path;
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + target + ":\n", "p"), 0);
  EXPECT_EQ(std::string(job_log.path), target);
  EXPECT_FALSE(file_exists(old));
  log_printf("after the rename\n");
  std::string text = log_text();
  EXPECT_EQ(text.find("an older file"), std::string::npos);
  EXPECT_NE(text.find("\t\t log file renamed to " + target + "\n"), std::string::npos);
  EXPECT_NE(text.find("Printer Name is lp=p\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 17), "after the rename\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrintcapTest, CommandLineLogNamesComeFirstAndWin) {
  std::string target = dir_.file("cmd.log");
  job({"p", "job1", "lognm=" + target});
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + dir_.file("pc.log") + ":\n", "p"), 0);
  EXPECT_EQ(std::string(job_log.path), target);
  EXPECT_FALSE(file_exists(dir_.file("pc.log")));
  EXPECT_EQ(log_lines().substr(0, 24 + target.size()), "\t\t log file renamed to " + target + "\n");
}

TEST_F(PrintcapTest, LogMovedIntoAFolder) {
  std::string sub = dir_.file("logs");
  mkdir(sub.c_str(), 0700);
  job({"p", "job1", "log=" + sub});
  std::string base = std::string(job_log.path).substr(dir_.path().size() + 1);
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:\n", "p"), 0);
  EXPECT_EQ(std::string(job_log.path), sub + "/" + base);
  EXPECT_TRUE(file_exists(job_log.path));
}

TEST_F(PrintcapTest, FailedRenameKeepsTheName) {
  std::string old = job_log.path;
  // A missing folder is refused.
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=/nonexistent/x.log:\n", "p"), 0);
  EXPECT_EQ(std::string(job_log.path), old);
  EXPECT_NE(log_lines().find("\t\t log rename failed\n"), std::string::npos);
}

// A folder the job's own group may write (a spool folder shared with the spooler's group) holds the
// log; one that everyone may write does not, unless it is sticky.
TEST_F(PrintcapTest, FoldersOthersMayWrite) {
  struct Case {
    const char *name;
    mode_t mode;
    bool renamed;
  } cases[] = {{"group", 0775, true}, {"everyone", 0777, false}, {"everyone, sticky", 01777, true}};
  for (const Case &c : cases) {
    const std::string folder = dir_.file(c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    job();
    const std::string before = job_log.path;
    ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + folder + "/x.log:\n", "p"), 0);
    EXPECT_EQ(std::string(job_log.path), c.renamed ? folder + "/x.log" : before) << c.name;
  }
}

TEST_F(PrintcapTest, FolderLinksAreFollowedUnlessPlantedInAFolderOpenToAll) {
  // A link in a folder of the job's own user (like /var/run) is followed.
  const std::string real = dir_.file("real"), open_dir = dir_.file("open");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), dir_.file("run").c_str()), 0);
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + dir_.file("run") + "/x.log:\n", "p"), 0);
  EXPECT_EQ(std::string(job_log.path), dir_.file("run") + "/x.log");
  EXPECT_TRUE(file_exists(real + "/x.log"));
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  // In a sticky folder writable by everyone, a link of another user is refused, one of the
  // folder's owner is followed.
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
  ASSERT_EQ(symlink(real.c_str(), (open_dir + "/theirs").c_str()), 0);
  ASSERT_EQ(lchown((open_dir + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(real.c_str(), (open_dir + "/owners").c_str()), 0);
  const std::string before = job_log.path;
  write_file(path_, "p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + open_dir + "/theirs/y.log:\n");
  job();
  ASSERT_EQ(get_server_info("p"), 0);
  EXPECT_EQ(std::string(job_log.path), before);
  EXPECT_FALSE(file_exists(real + "/y.log"));
  job();
  write_file(path_, "p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + open_dir + "/owners/z.log:\n");
  ASSERT_EQ(get_server_info("p"), 0);
  EXPECT_EQ(std::string(job_log.path), open_dir + "/owners/z.log");
  std::string l = log_lines();
  EXPECT_NE(l.find("\t\t log rename failed\n"), std::string::npos) << l;
}

}  // namespace

namespace {

TEST_F(PrintcapTest, LogCopiedToAnotherFileSystem) {
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  char tmpl[] = "/dev/shm/tpfeed-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string target = std::string(tmpl) + "/moved.log";
  std::string old = job_log.path;
  log_printf("written before the move\n");
  ASSERT_EQ(lookup("p:lp=p:tpfd_n=1.2.3.4:tpfd_lognm=" + target + ":\n", "p"), 0);
  EXPECT_EQ(std::string(job_log.path), target);
  EXPECT_FALSE(file_exists(old));
  log_printf("written after the move\n");
  std::string text = log_text();
  EXPECT_EQ(text.find("written before the move\n"), 0u);
  EXPECT_NE(text.find("\t\t log file renamed to " + target + "\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 23), "written after the move\n");
  ASSERT_EQ(stat(target.c_str(), &a), 0);
  EXPECT_EQ(a.st_mode & 0777, 0600u);
  log_close();
  unlink(target.c_str());
  rmdir(tmpl);
}

}  // namespace
