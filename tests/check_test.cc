// tpfeed-check, the real program: its findings over small printcaps with one fault each, its probe
// against the print-server emulator, and the settings it shows against what a job does with them.
#include <gtest/gtest.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/printcap.h"
#include "log/log_texts.h"
#include "tests/e2e_util.h"

namespace {

// The rows the lookup and the checker share are the capabilities the manual documents.
TEST(CapabilityTable, RowsAreTheDocumentedCapabilities) {
  const std::string man = read_file(source_path("man/tpfeed-printcap.5"));
  std::set<std::string> documented, rows;
  const std::regex name("tpfd_[a-z]+=");
  for (auto it = std::sregex_iterator(man.begin(), man.end(), name); it != std::sregex_iterator(); ++it)
    documented.insert(it->str());
  for (const Capability &row : capability_table()) {
    EXPECT_TRUE(rows.insert(row.name).second) << row.name << " twice";
    EXPECT_EQ(find_capability(row.name), &row);
  }
  EXPECT_EQ(rows, documented);
}

RunResult check(const TempDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-f", "printcap"});
  return run(bin_path("tpfeed-check"), args, "", dir.path(), 60);
}

const std::string kGood = ":tpfd_n=127.0.0.1:tpfd_p=9100:";

TEST(CheckPrintcap, FindingsLinesAndStatus) {
  struct Case {
    const char *what;
    std::string printcap;
    std::string want;  // the output of -q, with "P" for the file name
    int status;
  } cases[] = {
      {"clean", "# printers\na|office:\\\n\t:lp=a" + kGood + "\\\n\t:tpfd_ld=keep:tpfd_f=/bin/cat:\n\n"
                "b:lp=b" + kGood + "tpfd_text=disable:tpfd_retry=3:\nother:lp=/dev/null:sd=/var/spool/x:\n",
       "", 0},
      {"unknown name", "a:lp=a" + kGood + "tpfd_port=9100:tpfd_filter=x:tpfd_prt=9100:\n",
       "P:1: a: warning: tpfd_port= is not a capability; did you mean tpfd_p= (TCP port)?\n"
       "P:1: a: warning: tpfd_filter= is not a capability; did you mean tpfd_f= (filter program)?\n"
       "P:1: a: warning: tpfd_prt= is not a capability; did you mean tpfd_p= (TCP port)? (tpfd_pr= is the poll "
       "answer)\n",
       1},
      {"tc= and spelled escapes", "a:lp=a" + kGood + "tc=base:tpfd_pcs=\\033E:tpfd_scs=^[E:\n",
       "P:1: a: warning: tc= is not followed; a job reads only the capabilities written in this entry itself (copy "
       "those of the other entry in)\n"
       "P:1: a: warning: tpfd_pcs= holds the characters \\033, which a job sends as they stand, not as an escape "
       "character (values are raw bytes: write the escape byte itself)\n"
       "P:1: a: warning: tpfd_scs= holds the characters ^[, which a job sends as they stand, not as an escape "
       "character (values are raw bytes: write the escape byte itself)\n",
       1},
      {"shared spool folder", "a:lp=/dev/null:sd=/var/spool/x:if=/usr/sbin/tpfeed-lpd" + kGood +
                                  "\nb:lp=/dev/lp0:sd=/var/spool/x/:\n",
       "P:1: /dev/null: error: sd=/var/spool/x is also the spool folder of b (line 2); tpfeed-lpd refuses the jobs "
       "of both (each printer needs its own)\n",
       2},
      {"missing port", "x:\\\n\t:lp=a:tpfd_n=127.0.0.1:tpfd_port=9100:\n",
       "P:1: a: error: no TCP port (tpfd_p=); a job fails with \"no TCP port specified\" unless its command line "
       "gives one\n"
       "P:2: a: warning: tpfd_port= is not a capability; did you mean tpfd_p= (TCP port)?\n",
       2},
      {"too long", "a:lp=a" + kGood + "tpfd_pcs=" + std::string(80, 'x') + ":\n",
       "P:1: a: error: tpfd_pcs= is too long (80 characters, at most 79); a job fails with \"value of tpfd_pcs= too "
       "long\"\n",
       2},
      {"numbers", "a:lp=a" + kGood + "\\\n:tpfd_retry=abc:tpfd_cd=99999999999:tpfd_pi=-1:\\\n:tpfd_pp=9x:\n",
       "P:2: a: warning: tpfd_retry=abc is not a number; a job reads it as 0\n"
       "P:2: a: warning: tpfd_cd=99999999999 is out of range; a job reads it as 2147483647\n"
       "P:3: a: error: tpfd_pp=9x is not a number; a job reads it as port 9\n",
       2},
      {"port out of range", "a:lp=a:tpfd_n=127.0.0.1:tpfd_p=70000:\n",
       "P:1: a: error: tpfd_p=70000 is out of range (1 to 65535); a job refuses it\n", 2},
      {"flags and triggers", "a:lp=a" + kGood + "tpfd_q=off:tpfd_terse=yes:tpfd_pt=ab:tpfd_retry=-1:\n",
       "P:1: a: warning: tpfd_q=off is not understood (only disable is); a job logs \"Bad queuing printcap entry\" "
       "and goes on without it\n"
       "P:1: a: warning: tpfd_terse=yes is not understood (only disable is); a job goes on without it\n"
       "P:1: a: warning: tpfd_pt=ab: only its first character is the trigger\n"
       "P:1: a: warning: tpfd_retry=-1 gives the default of 399 retries (retry=-1 on the command line means no "
       "limit)\n",
       1},
      {"twice and hidden", "a:lp=a" + kGood + "\\\n\ttpfd_cd=3:tpfd_p=1:\n",
       "P:2: a: warning: tpfd_cd= does not start its field (a \":\" is missing before it); a job does not see it\n"
       "P:2: a: warning: tpfd_p= is given again; a job uses the first one, on line 1\n",
       1},
      {"same lp", "a:lp=a" + kGood + "\n\n# again\nb:lp=a:tpfd_n=127.0.0.2:tpfd_p=1:\n",
       "P:4: a: error: lp=a is already held by the entry at line 1; a job never reads this entry\n", 2},
      {"no lp", "a:tpfd_n=127.0.0.1:tpfd_p=1:\n", "P:1: a: warning: no lp= field; a job never reads this entry\n", 1},
      {"CR LF", "a:\\\r\n\t:lp=a" + kGood + "\r\n",
       "P:1: a: warning: CR LF line ends (a job reads them; other readers of the printcap may not)\n", 1},
      {"blanks at the end", "a:lp=a" + kGood + " \t\n",
       "P:1: a: warning: blanks after the last \":\"\n", 1},
      {"blank after the backslash", "a:lp=a:tpfd_n=127.0.0.1:\\ \n\t:tpfd_p=9100:\n",
       "P:1: a: error: no TCP port (tpfd_p=); a job fails with \"no TCP port specified\" unless its command line "
       "gives one\n"
       "P:1: a: error: blanks after the backslash end the entry on this line; the lines after it are read as "
       "another entry\n"
       "P:2: -: warning: no lp= field; a job never reads this entry\n",
       2},
      {"end of file inside a value", "a:lp=a:tpfd_n=127.0.0.1:tpfd_p=9100",
       "P:1: a: error: no TCP port (tpfd_p=); a job fails with \"no TCP port specified\" unless its command line "
       "gives one\n"
       "P:1: a: error: tpfd_p= is cut off by the end of the file; a job reads it as empty (end it with \":\" and a "
       "newline)\n",
       2},
      {"name not resolved", "a:lp=no-such-printer.invalid:tpfd_p=9100:\n",
       "P:1: no-such-printer.invalid: error: a job fails: could not resolve printer name and no IP in printcap\n", 2},
      // The warning that says why stays beside the failure.
      {"address not an address, name not resolved", "a:lp=no-such-printer.invalid:tpfd_n=nohost.invalid:tpfd_p=9:\n",
       "P:1: no-such-printer.invalid: error: a job fails: could not resolve printer name and no IP in printcap\n"
       "P:1: no-such-printer.invalid: warning: tpfd_n=nohost.invalid is not an address; a job resolves the printer "
       "name no-such-printer.invalid instead\n",
       2},
      {"address not dotted", "a:lp=localhost:tpfd_n=no-such-printer.invalid:tpfd_p=9100:\n",
       "P:1: localhost: warning: tpfd_n=no-such-printer.invalid is not an address; a job resolves the printer name "
       "localhost instead\n",
       1},
      // An IPv6 address without its brackets: the job reads only up to the first ":".
      {"address cut short", "a:lp=a:tpfd_n=2001:db8::5:tpfd_p=9100:\n",
       "P:1: a: warning: tpfd_n=2001:db8::5 is an IPv6 address without its brackets; a job reads only \"2001\" of "
       "it (write tpfd_n=[2001:db8::5])\n",
       1},
      {"address cut to nothing", "a:lp=localhost:tpfd_n=::1:tpfd_p=9100:\n",
       "P:1: localhost: warning: tpfd_n=::1 is an IPv6 address without its brackets; a job reads it as empty "
       "(write tpfd_n=[::1])\n",
       1},
      {"filters", "a:lp=a" + kGood + "tpfd_f=no-such-filter-program:\nb:lp=b" + kGood + "tpfd_f=./plain:\n",
       "P:1: a: error: filter program no-such-filter-program is not found or not executable\n"
       "P:2: b: error: filter program ./plain is not executable\n",
       2},
      {"log folder", "a:lp=a" + kGood + "tpfd_lognm=/no-such-folder/x.log:\n",
       "P:1: a: warning: the folder of tpfd_lognm=/no-such-folder/x.log (/no-such-folder) cannot be written by this "
       "user (No such file or directory); a job logs \"log rename failed\" and keeps its log in /tmp\n",
       1},
      {"log folder open to all", "a:lp=a" + kGood + "tpfd_lognm=DIR/open/x.log:\n",
       "P:1: a: warning: the way to the folder of tpfd_lognm=DIR/open/x.log (DIR/open) passes a folder or link of "
       "another user, or a folder others may write that is not sticky; a job logs \"log rename failed\" and keeps "
       "its log in /tmp\n",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto in_dir = [&](std::string t) {  // DIR is the test's folder
      for (size_t at; (at = t.find("DIR")) != std::string::npos;) t.replace(at, 3, dir.path());
      return t;
    };
    write_file(dir.file("printcap"), in_dir(c.printcap));
    write_file(dir.file("plain"), "#!/bin/sh\ncat\n", 0644);
    ASSERT_EQ(mkdir(dir.file("open").c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);  // everyone may write it, not sticky
    RunResult r = check(dir, {"-q"});
    std::string want = in_dir(c.want);
    for (size_t at = 0; (at = want.find("P:", at)) != std::string::npos; at += 9) want.replace(at, 2, "printcap:");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, "");
    // Without -q the same findings, a line for each clean entry and the count.
    RunResult all = check(dir, {});
    EXPECT_EQ(all.exit_status, c.status);
    EXPECT_NE(all.out.find(want), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(" checked: "), std::string::npos) << all.out;
  }
}

TEST(CheckPrintcap, CleanFileSaysSoAndAMissingFileIsAnError) {
  TempDir dir;
  write_file(dir.file("printcap"), "a|office:\\\n\t:lp=a" + kGood + "\n\nb:lp=b" + kGood + "\n");
  RunResult r = check(dir, {});
  EXPECT_EQ(r.out, "printcap:1: a: ok\nprintcap:4: b: ok\nprintcap: 2 entries checked: 0 errors, 0 warnings\n");
  EXPECT_EQ(r.exit_status, 0);
  r = run(bin_path("tpfeed-check"), {"-f", dir.file("none")}, "", dir.path(), 60);
  EXPECT_EQ(r.out, dir.file("none") + ": error: cannot read the printcap: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 2);
  // A file name with a control character in it reaches the terminal escaped on every line.
  write_file(dir.file("pc\033[2J"), "b:lp=b" + kGood + "\n");
  r = run(bin_path("tpfeed-check"), {"-f", "pc\033[2J"}, "", dir.path(), 60);
  EXPECT_EQ(r.out, "pc\\033[2J:1: b: ok\npc\\033[2J: 1 entry checked: 0 errors, 0 warnings\n");
  r = run(bin_path("tpfeed-check"), {"-f", "no\033[2J"}, "", dir.path(), 60);
  EXPECT_EQ(r.out, "no\\033[2J: error: cannot read the printcap: No such file or directory\n");
}

// Something that is no plain file where the printcap should be — a FIFO (an open would wait for a
// writer), a link to a device that never ends, a folder — is refused at once, with its name, in
// the whole-file check and in a printer's settings.
TEST(CheckPrintcap, OddFileInsteadOfThePrintcap) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  const std::pair<const char *, const char *> cases[] = {
      {"fifo", "not a regular file"}, {"zero", "not a regular file"}, {"folder", "Is a directory"}};
  for (const auto &[name, why] : cases) {
    SCOPED_TRACE(name);
    RunResult r = run(bin_path("tpfeed-check"), {"-f", dir.file(name)}, "", dir.path(), 20);
    EXPECT_EQ(r.out, dir.file(name) + ": error: cannot read the printcap: " + why + "\n");
    EXPECT_EQ(r.exit_status, 2);
    r = run(bin_path("tpfeed-check"), {"-f", dir.file(name), "a"}, "", dir.path(), 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.out.find(dir.file(name) + ": " + why), std::string::npos) << r.out;
  }
}

// The settings the checker shows, by name: value and origin.
std::map<std::string, std::pair<std::string, std::string>> settings_of(const std::string &out) {
  std::map<std::string, std::pair<std::string, std::string>> s;
  for (const std::string &line : lines_of(out)) {
    size_t colon = line.find(": ");
    size_t open = line.rfind(" (");
    if (colon == std::string::npos || open == std::string::npos || line.back() != ')' || open < colon) continue;
    if (line.find(": warning: ") != std::string::npos) continue;  // the warnings after the settings
    s[line.substr(0, colon)] = {line.substr(colon + 2, open - colon - 2), line.substr(open + 2, line.size() - open - 3)};
  }
  return s;
}

TEST(CheckSettings, OriginsOfEachSetting) {
  TempDir dir;
  write_file(dir.file("printcap"), "# one\na:\\\n\t:lp=a:tpfd_n=127.0.0.1:tpfd_p=9100:\\\n\t:tpfd_cd=4:tpfd_ld=yes:\n");
  RunResult r = check(dir, {"a", "2000", "cd=9", "retry=2", "-text", "ps=?", "retyr=5", "text=enabled", "cancel=finish"});
  ASSERT_EQ(r.exit_status, 1) << r.out;  // the entry's warning
  auto s = settings_of(r.out);
  EXPECT_EQ(lines_of(r.out)[0], "a: printcap printcap, entry at line 2");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(s["server address"], P("127.0.0.1", "printcap line 3"));
  EXPECT_EQ(s["TCP port"], P("2000", "command line"));       // the command line wins
  EXPECT_EQ(s["stability wait"], P("4 s", "printcap line 4"));  // the printcap wins
  EXPECT_EQ(s["retries"], P("2, 3 attempts in all", "command line"));
  EXPECT_EQ(s["data mode"], P("binary", "command line"));
  EXPECT_EQ(s["poll string"], P("\"?\"", "command line"));
  EXPECT_EQ(s["delivery check wait"], P("10 s", "built-in default"));
  EXPECT_EQ(s["job log"], P("removed after a successful job", "built-in default"));
  EXPECT_EQ(s["connect time limit"], P("10 s", "built-in default"));
  EXPECT_EQ(s["cancel"], P("finish (cut once the server has taken no byte for 10 s)", "command line"));
  EXPECT_EQ(s.size(), 26u) << r.out;
  // Words a job ignores, and a command-line value the printcap overrides, are said after them.
  EXPECT_NE(r.out.find("none (built-in default)\n"
                       "a: warning: \"retyr=5\" is not a job option; a job ignores it (did you mean retry=?)\n"
                       "a: warning: \"text=enabled\" is not a job option; a job ignores it (did you mean text=enable?)\n"
                       "a: warning: \"cd=9\" on the command line is overridden: the printcap's tpfd_cd=4 (printcap line 4) "
                       "wins for the stability wait\n"),
            std::string::npos)
      << r.out;
  // After the settings, what the whole-printcap check finds in the entry.
  EXPECT_NE(r.out.find("stability wait\nprintcap:4: a: warning: tpfd_ld=yes is not understood (only keep is); a job logs \"Bad log "
                       "disposal printcap entry\" and goes on without it\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 1), "\n");
  EXPECT_EQ(count_of(r.out, "printcap:"), 1) << r.out;

  // -pc: no printcap; the printer name is the server's address.
  r = check(dir, {"127.0.0.3", "-pc", "515"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  s = settings_of(r.out);
  EXPECT_EQ(lines_of(r.out)[0], "127.0.0.3: no printcap search (-pc): the printer name is the server's host");
  EXPECT_EQ(s["server address"], P("127.0.0.3", "command line, -pc: the printer name"));
  EXPECT_EQ(s["TCP port"], P("515", "command line"));
  EXPECT_EQ(s["stability wait"], P("none", "built-in default"));

  // A job that fails before connecting: its fatal line, status 2.
  r = check(dir, {"no-such-printer.invalid", "-pc", "515"});
  EXPECT_EQ(r.out, "no-such-printer.invalid: error: a job fails: could not resolve printer name\n");
  EXPECT_EQ(r.exit_status, 2);
  r = check(dir, {"nobody"});
  EXPECT_EQ(r.out, "nobody: error: a job fails: get_server_info: No printcap or print data entry for device\n");
  EXPECT_EQ(r.exit_status, 2);
  r = run(bin_path("tpfeed-check"), {"-f", dir.file("none"), "a"}, "", dir.path(), 60);
  EXPECT_EQ(r.out, "a: error: a job fails: Cannot read printcap file " + dir.file("none") +
                       ": No such file or directory\n"
                       "a: error: a job fails: get_server_info: No printcap or print data entry for device\n");
  EXPECT_EQ(r.exit_status, 2);
  r = check(dir, {"a", "ps=" + std::string(40, 'x')});
  EXPECT_EQ(r.out, "a: error: a job fails: value of ps= too long\n");
  EXPECT_EQ(r.exit_status, 2);
}

// A started tpfemu with its files in dir; port() once it listens.
class Emu {
 public:
  Emu(const TempDir &dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", dir.file("port"), "-d", dir.path(), "-t", "30"});
    child_ = std::make_unique<Child>(bin_path("tpfemu"), args, "", dir.path());
    if (wait_until([&] { return file_exists(dir.file("port")) && read_file(dir.file("port")).find('\n') != std::string::npos; }, 10))
      port_ = std::to_string(std::stoi(read_file(dir.file("port"))));
  }
  ~Emu() {
    child_->signal(SIGTERM);
    child_->wait(10);
  }
  const std::string &port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  std::string port_;
};

// A loopback port where nothing listens: bound for a moment, then let go.
std::string refusing_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// Job logs in /tmp that name printer.
int logs_naming(const std::string &printer) {
  glob_t g = {};
  int n = 0;
  if (glob("/tmp/tpfd*", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) n += read_file(g.gl_pathv[i]).find(printer) != std::string::npos;
  globfree(&g);
  return n;
}

TEST(CheckProbe, AgainstTheEmulator) {
  struct Case {
    const char *what;
    std::vector<std::string> emu;   // tpfemu options; empty: nothing listens
    std::vector<std::string> opts;  // the job options
    int status;
    std::vector<std::string> lines;  // lines the report holds, in this order
    std::string received;            // what the server got
  } cases[] = {
      {"answering", {"-P", "?", "-R", "OK"}, {"ps=?", "pr=OK", "pi=-5"}, 0,
       {"connecting to 127.0.0.1 port PORT (1 attempt)", "connected in ",
        "poll string \"?\" sent; waiting up to 5 s for the answer \"OK\"", "poll answer received in ",
        "connection closed; nothing else was sent"},
       "?"},
      {"silent", {"-P", "?"}, {"ps=?", "pr=OK", "pi=1", "cd=1"}, 1,
       {"the stability wait of 1 s is part of connecting", "connected in ", "no poll answer within 1 s"}, "?"},
      {"refusing", {}, {}, 1, {"connecting to 127.0.0.1 port PORT (1 attempt)", "Connect failed. errno = 111.",
                               "FATAL ERROR -  can't connect to the printer. retries exhausted",
                               "not connected: connection refused by 127.0.0.1 port PORT (after "}, ""},
      {"refusing twice", {}, {"retry=1"}, 1, {"(2 attempts)", "Connect failed", "Connect failed", "not connected"}, ""},
      {"closing at once", {"-F", "close"}, {"cd=2"}, 1,
       {"Server closed the connection during the stability wait.", "not connected"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string printer = "probe" + std::to_string(getpid()) + c.what[0];
    std::unique_ptr<Emu> emu;
    std::string port;
    if (c.emu.empty()) {
      port = refusing_port();
    } else {
      emu = std::make_unique<Emu>(dir, c.emu);
      port = emu->port();
      ASSERT_FALSE(port.empty());
    }
    // The entry also names control strings, which the probe must not send.
    write_file(dir.file("printcap"), printer + ":lp=" + printer + ":tpfd_n=127.0.0.1:tpfd_p=" + port +
                                         ":tpfd_pcs=PREFIX:tpfd_scs=SUFFIX:\n");
    std::vector<std::string> args = {"--probe", printer};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    RunResult r = check(dir, args);
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    EXPECT_EQ(lines_of(r.out)[0], "probe of " + printer + ": no job data and no control strings are sent");
    size_t at = 0;
    for (std::string want : c.lines) {
      if (size_t p = want.find("PORT"); p != std::string::npos) want.replace(p, 4, port);
      size_t found = r.out.find(want, at);
      EXPECT_NE(found, std::string::npos) << want << "\n" << r.out;
      if (found != std::string::npos) at = found + want.size();
    }
    emu.reset();  // stopped: its files are complete
    EXPECT_EQ(file_exists(dir.file("conn-1.bin")) ? read_file(dir.file("conn-1.bin")) : "", c.received);
    EXPECT_EQ(logs_naming(printer), 0) << "a job log was left in /tmp";
  }
}

// A server whose system takes no more connections (its accept queue is full, so new ones get no
// answer, as from a firewalled printer): the probe's connect gives up after its bound of 10 s and
// says so, instead of waiting for the system's connect time-out.
TEST(CheckProbe, ConnectToASilentServerIsBounded) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::vector<int> fillers;  // connections nobody accepts, until the queue is full
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(c);
  }
  const std::string port = std::to_string(ntohs(a.sin_port));
  TempDir dir;
  write_file(dir.file("printcap"), "p:lp=p:tpfd_n=127.0.0.1:tpfd_p=" + port + ":\n");
  const double t0 = now_seconds();
  RunResult r = check(dir, {"--probe", "p"});
  const double took = now_seconds() - t0;
  EXPECT_EQ(r.exit_status, 1) << r.out;
  EXPECT_NE(r.out.find("not connected: no answer from 127.0.0.1 port " + port + " within 10 s (after "),
            std::string::npos)
      << r.out;
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 30.0);
  for (int c : fillers) close(c);
  close(listener);
}

// For each fixture, a job and tpfeed-check for the same printer and options agree on every setting
// the job shows: its summary lines, the filter command, where its log goes and whether it stays, the
// delivery check's wait, and the control strings, the data and the poll on the wire.
TEST(CheckSettings, AgreeWithTheJob) {
  struct Case {
    const char *what;
    std::string caps;               // after lp= and the address; DIR is the test's folder
    std::vector<std::string> opts;  // the job options
    std::string emu_fault;          // tpfemu -F for the job's connection
  } cases[] = {
      {"defaults", "", {"lognm=DIR/job.log"}, ""},
      {"printcap",
       "tpfd_pp=3:tpfd_s=LPT1:tpfd_cd=1:tpfd_retry=2:tpfd_text=disable:tpfd_pcs=<P>:tpfd_scs=<S>:tpfd_tc=disable:"
       "tpfd_ld=keep:tpfd_eof=0:tpfd_ps=?:tpfd_pr=OK:tpfd_pi=-3:tpfd_lognm=DIR/pc.log:",
       {},
       "noclose"},
      {"command line wins", "tpfd_pp=3:tpfd_s=LPT1:tpfd_text=disable:tpfd_cd=1:tpfd_eof=5:tpfd_ps=!:tpfd_lognm=DIR/x:",
       {"phyport=7", "service=PORT2", "text=enable", "cd=9", "retry=-1", "eof=0", "ps=?", "pr=OK", "pi=2", "-ld",
        "lognm=DIR/cl.log"},
       "noclose"},
      {"filter and wait", "tpfd_f=tr:tpfd_eof=1:tpfd_q=disable:", {"-ld", "log=DIR", "-x", "a-z", "A-Z"}, "noclose"},
      // A delay trigger alone makes the poll time-out a trigger mode's: 2 s when pi= gives none,
      // with a poll after the data; a negative one polls before the data and after it too.
      {"delay trigger, no poll time-out", "", {"dd=~", "ps=?", "pr=OK", "-ld", "lognm=DIR/j.log"}, ""},
      {"delay trigger, negative poll time-out", "tpfd_dd=~:tpfd_pi=-1:", {"ps=?", "pr=OK", "-ld", "lognm=DIR/j.log"},
       ""},
      {"positive poll time-out", "tpfd_pi=-4:", {"pi=1", "ps=?", "pr=OK", "-ld", "lognm=DIR/j.log"}, ""},
      {"printcap wins for retries and the stability wait", "tpfd_retry=1:tpfd_cd=1:",
       {"retry=5", "cd=3", "-ld", "lognm=DIR/j.log"}, ""},
      {"raw mode from the printcap", "tpfd_text=enable:tpfd_raw=enable:", {"-ld", "lognm=DIR/raw.log"}, ""},
      {"raw mode from the command line", "tpfd_raw=enable:tpfd_text=disable:", {"-ld", "lognm=DIR/raw.log", "mode=raw"},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto in_dir = [&](std::string t) {
      for (size_t at; (at = t.find("DIR")) != std::string::npos;) t.replace(at, 3, dir.path());
      return t;
    };
    std::vector<std::string> emu_args = {"-P", "?", "-R", "OK"};
    if (!c.emu_fault.empty()) emu_args.insert(emu_args.end(), {"-F", c.emu_fault});
    auto emu = std::make_unique<Emu>(dir, emu_args);
    ASSERT_FALSE(emu->port().empty());
    write_file(dir.file("printcap"), "p:lp=p:tpfd_n=127.0.0.1:tpfd_p=" + emu->port() + ":" + in_dir(c.caps) + "\n");
    std::vector<std::string> opts;
    for (const std::string &o : c.opts) opts.push_back(in_dir(o));
    std::vector<std::string> args = {"p"};
    args.insert(args.end(), opts.begin(), opts.end());
    RunResult shown = check(dir, args);
    ASSERT_LE(shown.exit_status, 1) << shown.out;  // warnings at most (a printcap that overrides the command line)
    auto s = settings_of(shown.out);
    auto v = [&](const char *name) { return s[name].first; };
    auto unquote = [](std::string t) { return t == "none" ? std::string() : t.substr(1, t.size() - 2); };

    std::vector<std::string> job = {"p", "job1"};
    job.insert(job.end(), opts.begin(), opts.end());
    RunResult r = run(bin_path("tpfeed_t"), job, "x\n", dir.path(), 60);
    EXPECT_EQ(r.exit_status, 0) << r.err;

    // The log: under the name shown (a new name in the folder shown), kept or removed as shown.
    std::string log_path = unquote(v("job log name"));
    if (v("job log name").rfind("a new tpfdXXXXXX.log in ", 0) == 0) {
      for (const std::string &f : lines_of(run("/bin/sh", {"-c", "ls " + dir.path() + "/tpfd*.log"}).out))
        log_path = f;
    }
    const bool kept = v("job log") == "kept";
    ASSERT_EQ(file_exists(log_path), kept) << log_path << "\n" << shown.out;
    if (kept) {
      const std::string log = read_file(log_path);
      auto has = [&](const std::string &line) { return log.find(line + "\n") != std::string::npos; };
      const std::string wait = v("stability wait") == "none" ? "0" : v("stability wait");
      EXPECT_EQ(has("Queuing disabled. Connect delay " + std::to_string(std::stoi(wait)) + "."),
                v("queued mode") == "off")
          << log;
      EXPECT_TRUE(has("Log disposal disabled"));
      EXPECT_TRUE(has("Data output in " + v("data mode") + " mode")) << log;
      EXPECT_EQ(has("Verification of completed transfer requested"), v("completion check") != "off");
      const std::string retries = v("retries");
      EXPECT_TRUE(has(retries == "no limit" ? "Max Retries: Unlimited"
                                            : "Max Retries: " + retries.substr(0, retries.find(',')) + "."))
          << log << retries;
      const std::string pp = v("physical port");
      EXPECT_TRUE(has("Connecting to Server: " + v("server address") + ", Port: " + v("TCP port") +
                      (pp == "none" ? "" : ", Phy_port: " + pp)))
          << log;
      EXPECT_EQ(has(" Service name: " + unquote(v("service name"))), v("service name") != "none") << log;
      EXPECT_EQ(has(" Polling printer"), v("poll time-out").find("before") != std::string::npos) << log;
      // The filter command runs the program shown with the parameters shown.
      const std::string filter = v("filter program");
      const size_t runs = filter.find(" (runs ");
      const std::string program = runs == std::string::npos ? unquote(filter) : filter.substr(runs + 7, filter.size() - runs - 8);
      // (the parameters start with a blank of their own)
      EXPECT_EQ(log.find(" Filter: " + program + "  " + unquote(v("filter parameters")) + " > ") != std::string::npos,
                filter != "none")
          << log << filter;
      // A server that never closes is waited for as long as shown.
      const std::string eof = v("delivery check wait");
      EXPECT_EQ(has(" Server did not confirm the end of the job (no close within " + eof +
                    "); every byte was acknowledged"),
                c.emu_fault == "noclose" && eof.find("none") == std::string::npos)
          << log;
    }
    emu.reset();  // stopped: its files are complete
    const std::string wire = read_file(dir.file("conn-1.bin"));
    const std::string pcs = unquote(v("prefix control string")), scs = unquote(v("suffix control string"));
    const std::string poll = unquote(v("poll string"));
    const bool binary = v("data mode") == "binary", raw = v("data mode") == "raw";
    EXPECT_EQ(v("raw mode"), raw ? "on" : "off");
    std::string data = v("filter parameters") == "\"a-z A-Z\"" ? "X\n" : "x\n";
    data += binary ? "\x04" : raw ? "" : "\r\f";
    const std::string pi = v("poll time-out");
    EXPECT_EQ(wire, pcs + (pi.find("before") != std::string::npos ? poll : "") + data + scs +
                        (pi.find("after") != std::string::npos ? poll : ""));
  }
}

// For each entry of one printcap, the whole-printcap check and a job for that entry's printer
// agree: the check reports an error exactly when the job fails before connecting, says "a job
// fails: TEXT" for each of the job's own fatal-error lines, and says a tpfd_n= is no address exactly
// when the job resolves the printer name instead. A printer name that holds the words of a
// fatal-error line adds no failure to those of its job.
TEST(CheckPrintcap, AgreesWithTheJobOnEveryEntry) {
  TempDir dir;
  auto emu = std::make_unique<Emu>(dir, std::vector<std::string>{});
  ASSERT_FALSE(emu->port().empty());
  const std::string to_emu = ":tpfd_n=127.0.0.1:tpfd_p=" + emu->port() + ":";
  struct Case {
    std::string printer, caps;  // caps: the entry's fields after lp=
  } cases[] = {
      {"clean", to_emu},
      {"localhost", ":tpfd_n=not-an-address:tpfd_p=" + emu->port() + ":"},
      {"no-such-printer.invalid", ":tpfd_p=" + emu->port() + ":"},
      {"named", ":tpfd_n=nohost.invalid:tpfd_p=" + emu->port() + ":"},
      {"x FATAL ERROR - boom", ":tpfd_p=" + emu->port() + ":"},
      {"port", ":tpfd_n=127.0.0.1:tpfd_p=70000:"},
      {"long", to_emu + "tpfd_pcs=" + std::string(80, 'x') + ":"},
      {"noport", ":tpfd_n=127.0.0.1:"},
      {"brackets", ":tpfd_n=[zz]:tpfd_p=" + emu->port() + ":"},
      {"linklocal", ":tpfd_n=[fe80::1]:tpfd_p=" + emu->port() + ":"},
      {"interface", ":tpfd_n=[fe80::1%nosuch0]:tpfd_p=" + emu->port() + ":"},
  };
  std::string printcap;
  for (const Case &c : cases) printcap += "e:lp=" + c.printer + c.caps + "\n";
  write_file(dir.file("printcap"), printcap);
  const RunResult lint = check(dir, {"-q"});
  ASSERT_EQ(lint.err, "");
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.printer);
    std::vector<std::string> errors, fails;
    bool not_an_address = false;
    const std::string head = "printcap:" + std::to_string(++i) + ": " + c.printer + ": ";
    for (const std::string &line : lines_of(lint.out)) {
      if (line.rfind(head, 0) != 0) continue;
      const std::string finding = line.substr(head.size());
      if (finding.rfind("error: ", 0) == 0) errors.push_back(finding.substr(7));
      if (finding.rfind("error: a job fails: ", 0) == 0) fails.push_back(finding.substr(20));
      not_an_address =
          not_an_address || finding.find(" is not an address; a job resolves the printer name") != std::string::npos;
    }
    const std::string log_path = dir.file("job" + std::to_string(i) + ".log");
    const RunResult job = run(bin_path("tpfeed_t"), {c.printer, "job1", "retry=0", "ct=5", "-ld", "lognm=" + log_path},
                              "x\n", dir.path(), 60);
    const std::string log = read_file(log_path);
    // A job without a port fails as it starts to connect (status 1); one the lookup refuses, before.
    const bool no_port = !errors.empty() && errors[0].rfind("no TCP port (tpfd_p=)", 0) == 0;
    EXPECT_EQ(job.exit_status, errors.empty() ? 0 : no_port ? 1 : 2) << lint.out << log;
    EXPECT_EQ(no_port, log.find("no TCP port specified") != std::string::npos) << log;
    std::vector<std::string> fatal;
    for (const std::string &line : lines_of(log)) {
      const size_t at = line.find(kErrorHeader);
      if (at == std::string::npos || at > 12) continue;  // after the stamp only
      const std::string text = line.substr(at + std::strlen(kErrorHeader));
      fatal.push_back(text.substr(std::min(text.find_first_not_of(' '), text.size())));
    }
    if (!fails.empty()) {
      EXPECT_EQ(fails, fatal) << log;
    }
    const bool by_name = log.find(kResolvedByName) != std::string::npos ||
                         std::find(fatal.begin(), fatal.end(), kNoAddress) != fatal.end();
    EXPECT_EQ(not_an_address, by_name && c.caps.find(":tpfd_n=") != std::string::npos) << lint.out << log;
  }
}

}  // namespace
