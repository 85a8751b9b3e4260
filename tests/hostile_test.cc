// A hostile local user: files and links planted where the program writes (the fallback log, the
// filter's temporary files, the folder and file of a "lognm=" path), shell metacharacters in every
// command-line word, huge names and printcap values, and strangers in queued mode. The program
// must not write outside its own files, run a command it was not given, crash, or hang.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "config/printcap.h"
#include "driver/job_state.h"
#include "log/job_log.h"
#include "tests/e2e_util.h"
#include "tests/fake_queue_server.h"
#include "tests/fake_server.h"

namespace {

const uid_t kNobody = 65534;

// Runs body in a child process as the user uid (group the same number, no other groups): what
// another local user could do. 0 when body returned 0.
int as_user(uid_t uid, const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    _exit(body() == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Snapshot {
  std::string data;
  struct stat st;
};
Snapshot snap(const std::string &path) {
  Snapshot s{"", {}};
  lstat(path.c_str(), &s.st);
  if (S_ISREG(s.st.st_mode)) s.data = read_file(path);  // never open a FIFO: that would wait
  return s;
}
bool unchanged(const Snapshot &a, const std::string &path) {
  Snapshot b = snap(path);
  return a.data == b.data && a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
         a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec && a.st.st_mode == b.st.st_mode;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  closedir(d);
  return out;
}

// Logs (/tmp/tpfdXXXXXX.log) that exist now.
std::vector<std::string> tmp_logs() {
  std::vector<std::string> out;
  for (const std::string &n : names_in("/tmp"))
    if (std::regex_match(n, std::regex("tpfd[A-Za-z0-9]{6}\\.log"))) out.push_back("/tmp/" + n);
  return out;
}

// A run whose log is found wherever it ended up: dir/job.log when the job moved it there with
// "lognm=", else the log it left under its own name in /tmp (recognised by the start banner, which
// names the program as started: a link of its own in dir), which is then removed.
struct LoggedRun {
  RunResult r;
  std::string log;
};
LoggedRun run_logged(const TempDir &dir, const std::string &prog, const std::vector<std::string> &args,
                     const std::string &input) {
  const std::string self = dir.file("tpfeed-run");
  unlink(self.c_str());
  if (symlink(bin_path(prog).c_str(), self.c_str()) != 0) return {};
  LoggedRun lr;
  lr.r = run(self, args, input, dir.path(), 30);
  if (file_exists(dir.file("job.log"))) lr.log = read_file(dir.file("job.log"));
  for (const std::string &f : tmp_logs()) {
    std::string text = read_file(f);
    if (text.rfind("In " + self + " (", 0) != 0) continue;
    lr.log = text;
    unlink(f.c_str());
  }
  return lr;
}

// ---- planted files --------------------------------------------------------------------------------

// Whatever another user plants at the shared fallback path — a link to a file of the job's user, a
// file of their own, a second name of a victim file, a FIFO, a folder — is not written to and does
// not hold the job up: the log goes to standard error instead.
TEST(Hostile, PlantedAtTheFallbackLogPath) {
  struct Case {
    const char *name;
    std::function<void(const std::string &fb, const std::string &victim)> plant;
  };
  const std::vector<Case> cases = {
      {"symlink", [](const std::string &fb, const std::string &v) { ASSERT_EQ(symlink(v.c_str(), fb.c_str()), 0); }},
      {"hard link", [](const std::string &fb, const std::string &v) { ASSERT_EQ(link(v.c_str(), fb.c_str()), 0); }},
      {"other owner",
       [](const std::string &fb, const std::string &) {
         write_file(fb, "theirs\n", 0666);
         ASSERT_EQ(chown(fb.c_str(), 65534, 65534), 0);
       }},
      {"fifo", [](const std::string &fb, const std::string &) { ASSERT_EQ(mkfifo(fb.c_str(), 0666), 0); }},
      {"folder", [](const std::string &fb, const std::string &) { ASSERT_EQ(mkdir(fb.c_str(), 0777), 0); }},
  };
  for (const Case &c : cases) {
    if (std::string(c.name) == "other owner" && geteuid() != 0) continue;  // cannot give a file away
    TempDir dir;
    const std::string fb = dir.file("tpfdlog"), victim = dir.file("victim");
    write_file(victim, "precious\n", 0600);
    c.plant(fb, victim);
    const Snapshot v = snap(victim), f = snap(fb);
    int rc = in_child(
        [&] {
          reset_job_state();
          init_log_at("/nonexistent-dir/tpfdXXXXXX", fb.c_str());
          log_printf("job line\n");
          log_close();
          return log_fd() == -1 && log_must_be_kept() ? 0 : 1;
        },
        dir.file("stderr"));
    EXPECT_EQ(rc, 0) << c.name << (rc == -1 ? ": the log's opening hung" : "");
    EXPECT_TRUE(unchanged(v, victim)) << c.name;
    EXPECT_TRUE(unchanged(f, fb)) << c.name;
    EXPECT_NE(read_file(dir.file("stderr")).find("job line\n"), std::string::npos) << c.name;
  }
}

// Finds the job log (/tmp/tpfdXXXXXX.log) that process pid holds open.
std::string open_log_of(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &n : names_in(fds)) {
    char target[256] = {};
    ssize_t len = readlink((fds + "/" + n).c_str(), target, sizeof target - 1);
    if (len > 0 && std::regex_match(std::string(target), std::regex("/tmp/tpfd[A-Za-z0-9]{6}\\.log"))) return target;
  }
  return "";
}

// Links planted by another user at the names the job's temporary files would have if they were
// made from the log's base name (which anyone can read off /tmp as soon as the log exists): the
// job never uses those names, never writes through the links, and prints. The test holds the job
// in its printcap lookup (in the printcap's open), plants the link as the other user, and then lets
// the job go on.
struct TempCase {
  const char *prog;
  const char *suffix;
};
void PrintTo(const TempCase &c, std::ostream *os) { *os << c.prog << " " << c.suffix; }
class PlantedTemp : public ::testing::TestWithParam<TempCase> {};

TEST_P(PlantedTemp, AtATemporaryFileName) {
  if (geteuid() != 0) GTEST_SKIP() << "plants as another user";
  const char *prog = GetParam().prog;
  const char *suffix = GetParam().suffix;
  FakeServer srv;
  TempDir dir;
  write_file(dir.file("pass.sh"), "#!/bin/sh\nexec cat\n", 0755);
  const std::string victim = dir.file("victim");
  write_file(victim, "precious\n", 0666);
  const Snapshot v = snap(victim);
  // The job waits in its lookup, after its log is made and before the filter stage, until the
  // planting is done.
  write_file(dir.file("printcap"), "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n", 0644);
  HeldOpen hold(dir, "printcap");
  Child job(bin_path(prog), {"p1", "job1", "-ld", "filter=" + dir.file("pass.sh")}, "head\fdata\n", dir.path(),
            hold.env());
  ASSERT_TRUE(hold.wait()) << prog;
  std::string log;
  ASSERT_TRUE(wait_until([&] { return !(log = open_log_of(job.pid())).empty(); }, 10)) << prog;
  ASSERT_EQ(read_file(log).find("Filter:"), std::string::npos);
  const std::string base = log.substr(0, log.size() - 4);
  const std::string planted = base + suffix;
  EXPECT_EQ(as_user(kNobody, [&] { return symlink(victim.c_str(), planted.c_str()); }), 0);
  hold.release();
  RunResult r = job.wait(20);
  std::string text = read_file(log);
  SCOPED_TRACE(std::string(prog) + suffix);
  EXPECT_EQ(r.exit_status, 0) << text;
  EXPECT_TRUE(unchanged(v, victim));
  EXPECT_EQ(text.find("FATAL ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("Filter: "), std::string::npos) << text;
  EXPECT_EQ(text.find(planted), std::string::npos) << "the planted name was used\n" << text;
  EXPECT_NE(text.find("Remote print complete\n"), std::string::npos) << text;
  struct stat st;
  EXPECT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
  for (const char *s : {".log", ".tmp", ".hdr", ".inp"}) unlink((base + s).c_str());
}

// The filter's output file in plain mode; in funny filter mode the header's and the data's too.
INSTANTIATE_TEST_SUITE_P(Hostile, PlantedTemp,
                         ::testing::Values(TempCase{"tpfeed_t", ".tmp"}, TempCase{"tpfeed_funny", ".tmp"},
                                           TempCase{"tpfeed_funny", ".hdr"}, TempCase{"tpfeed_funny", ".inp"}),
                         [](const ::testing::TestParamInfo<TempCase> &param_info) {
                           return std::string(param_info.param.prog).substr(7) + "_" + (param_info.param.suffix + 1);
                         });

// The log moved with "lognm=" (in the process, with the lookup's -pc path) into a folder like /tmp
// (sticky, writable by all): a folder link another user planted there is not followed, and a link
// or a second name planted at the file itself is replaced by the log without touching what it
// pointed to.
TEST(Hostile, PlantedAtALognmPath) {
  if (geteuid() != 0) GTEST_SKIP() << "plants as another user";
  struct Case {
    const char *name;
    const char *path;  // the "lognm=" path, under the test folder
    bool renamed;
  };
  for (const Case &c : {Case{"folder link", "evil/job.log", false}, Case{"file link", "link.log", true},
                        Case{"second name", "hard.log", true}, Case{"fifo", "fifo.log", true},
                        Case{"folder there", "sub", false}}) {
    TempDir dir;
    const std::string victim_dir = dir.file("victims");
    ASSERT_EQ(mkdir(victim_dir.c_str(), 0700), 0);
    const std::string victim = victim_dir + "/victim";
    write_file(victim, "precious\n", 0600);
    ASSERT_EQ(symlink(victim_dir.c_str(), dir.file("evil").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.log").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), dir.file("hard.log").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.log").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    for (const char *planted : {"evil", "link.log", "fifo.log", "sub"})
      ASSERT_EQ(lchown(dir.file(planted).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const Snapshot v = snap(victim);
    const std::string want = dir.file(c.path);
    std::string log;
    int rc = in_child(
        [&] {
          start_job_state({"127.0.0.1", "job1", "-pc", "lognm=" + want});
          init_log_at(dir.file("tpfdXXXXXX").c_str(), dir.file("fallback").c_str());
          int r = get_server_info("127.0.0.1");
          log_close();
          return r == 0 && (std::string(job_log.path) == want) == c.renamed ? 0 : 1;
        },
        dir.file("stderr"));
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_TRUE(unchanged(v, victim)) << c.name;
    EXPECT_EQ(names_in(victim_dir), std::vector<std::string>{"victim"}) << c.name;
    if (c.renamed) {
      struct stat st;
      ASSERT_EQ(lstat(want.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0777) == 0600) << c.name;
      EXPECT_NE(read_file(want).find("\t\t log file renamed to " + want + "\n"), std::string::npos) << c.name;
    } else {
      bool found = false;
      for (const std::string &n : names_in(dir.path())) {
        if (n.rfind("tpfd", 0) == 0 && read_file(dir.file(n)).find("\t\t log rename failed\n") != std::string::npos)
          found = true;
      }
      EXPECT_TRUE(found) << c.name << ": the log should stay under its own name";
    }
  }
}

// A new log name through a folder or link of another user (nobody plants them in a folder open to
// all, sticky and writable by everyone like /tmp), or through a folder others may write that is not
// sticky, at any depth of the path and by each of the three ways to name the log: the rename is
// refused and nothing behind the link is touched. A link of root there, and a link in an ordinary
// folder (like /var/run), are followed.
TEST(Hostile, LinkPlantedInTheNewLogsPath) {
  if (geteuid() != 0) GTEST_SKIP() << "plants as another user";
  ClosedPort port;
  struct Case {
    const char *name;
    std::string form;  // "lognm", "log" or "printcap"
    std::string path;  // under the test folder
    bool followed;
  };
  const std::vector<Case> cases = {
      {"lognm=, planted link last", "lognm", "open/theirs/job.log", false},
      {"lognm=, planted link higher up", "lognm", "open/theirs/sub/job.log", false},
      {"log=, planted link", "log", "open/theirs/sub", false},
      {"tpfd_lognm=, planted link", "printcap", "open/theirs/sub/job.log", false},
      {"tpfd_lognm=, planted link reached through a link", "printcap", "run/open/theirs/sub/job.log", false},
      // Another user's own folder (here made in the sticky one), whatever leads there: neither it
      // nor a link in it is followed; nor is another user's link anywhere, nor a folder others may
      // write that is not sticky.
      {"lognm=, a link in another user's folder", "lognm", "open/nobodys/link/sub/job.log", false},
      {"log=, another user's folder", "log", "open/nobodys", false},
      {"tpfd_lognm=, another user's folder reached through a link", "printcap", "run/open/nobodys/link/sub/job.log",
       false},
      {"lognm=, another user's link in root's folder", "lognm", "given/sub/new.log", false},
      {"lognm=, a folder everyone may write, not sticky", "lognm", "all/job.log", false},
      {"log=, a folder its group may write, not sticky", "log", "group", false},
      {"lognm=, the folder owner's link", "lognm", "open/owners/sub/new.log", true},
      {"tpfd_lognm=, a link in an ordinary folder", "printcap", "run/realdir/sub/new.log", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string open_dir = dir.file("open"), victims = dir.file("victims");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(victims.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((victims + "/sub").c_str(), 0755), 0);
    const std::string victim = victims + "/sub/job.log";
    write_file(victim, "precious\n", 0600);
    write_file(victims + "/job.log", "precious too\n", 0600);
    const Snapshot v1 = snap(victim), v2 = snap(victims + "/job.log");
    ASSERT_EQ(as_user(kNobody, [&] { return symlink(victims.c_str(), (open_dir + "/theirs").c_str()); }), 0);
    ASSERT_EQ(as_user(kNobody,
                      [&] {
                        const std::string own = open_dir + "/nobodys";
                        return mkdir(own.c_str(), 0755) | symlink(victims.c_str(), (own + "/link").c_str());
                      }),
              0);
    ASSERT_EQ(symlink(victims.c_str(), dir.file("given").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("given").c_str(), kNobody, kNobody), 0);  // a link root gave away
    ASSERT_EQ(mkdir(dir.file("all").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("all").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("group").c_str(), 0775), 0);
    ASSERT_EQ(chmod(dir.file("group").c_str(), 0775), 0);
    ASSERT_EQ(chown(dir.file("group").c_str(), 0, kNobody), 0);
    ASSERT_EQ(symlink(victims.c_str(), (open_dir + "/owners").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("run").c_str()), 0);
    ASSERT_EQ(symlink(victims.c_str(), dir.file("realdir").c_str()), 0);

    const std::string target = dir.file(c.path);
    std::vector<std::string> args = {"p1", "job1", port.port_str(), "-ld", "retry=0"};
    if (c.form == "lognm") args.push_back("lognm=" + target);
    if (c.form == "log") args.push_back("log=" + target);
    write_file(dir.file("printcap"), "p1:lp=p1:tpfd_n=127.0.0.1:" +
                                         (c.form == "printcap" ? "tpfd_lognm=" + target + ":" : std::string()) + "\n");
    LoggedRun lr = run_logged(dir, "tpfeed_t", args, "a\n");
    EXPECT_EQ(lr.r.exit_status, 1);
    std::vector<std::string> in_sub = names_in(victims + "/sub");
    if (c.followed) {
      ASSERT_TRUE(file_exists(victims + "/sub/new.log"));
      EXPECT_NE(read_file(victims + "/sub/new.log").find("\t\t log file renamed to " + target + "\n"),
                std::string::npos);
      unlink((victims + "/sub/new.log").c_str());
    } else {
      EXPECT_NE(lr.log.find("\t\t log rename failed\n"), std::string::npos) << lr.log;
      EXPECT_NE(lr.log.find("FATAL ERROR -  can't connect"), std::string::npos) << lr.log;
      EXPECT_EQ(in_sub, std::vector<std::string>{"job.log"});
    }
    EXPECT_TRUE(unchanged(v1, victim));
    EXPECT_TRUE(unchanged(v2, victims + "/job.log"));
  }
}

// Two jobs of one printer share the log name of its entry. A successful job removes that name at
// its end only while it is still its own log: here a later job has taken the name and failed, and
// its log stays.
TEST(Hostile, SharedLogNameKeepsTheOtherJobsLog) {
  FakeServer srv;
  ClosedPort closed;
  TempDir dir;
  const std::string shared = dir.file("shared.log"), flag = dir.file("go");
  // The first job's filter waits (at most 20 s) for the test to let it go on.
  write_file(
      dir.file("wait.sh"),
      "#!/bin/sh\ni=0\nwhile [ ! -e '" + flag + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexec cat\n",
      0755);
  write_file(dir.file("printcap"),
             "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":tpfd_lognm=" + shared + ":\n");
  Child first(bin_path("tpfeed_t"), {"p1", "job1", "filter=" + dir.file("wait.sh")}, "first\n", dir.path());
  ASSERT_TRUE(wait_for_text(shared, " Filter: ", 20));
  RunResult second =
      run(bin_path("tpfeed_t"), {"p1", "job2", closed.port_str(), "retry=0"}, "second\n", dir.path(), 30);
  EXPECT_EQ(second.exit_status, 1);
  write_file(flag, "");
  RunResult r = first.wait(30);
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "first\n\r\f");
  ASSERT_TRUE(file_exists(shared)) << "the failed job's log was removed";
  std::string log = read_file(shared);
  EXPECT_NE(log.find("\t\t Server port passed, ignoring printcap\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FATAL ERROR -  can't connect to the printer. retries exhausted\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Remote print complete"), std::string::npos) << log;
}

// With /tmp read-only (in a mount namespace of its own) the job can open neither its log nor the
// shared fallback, which another user holds: the log goes to standard error. Such a log has no
// file to rename: the other user's /tmp/tpfdlog is neither copied nor moved, and the rename is
// refused. The message about missing parameters appears there once.
TEST(Hostile, LogOnStandardErrorIsNeverRenamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a mount namespace";
  if (bin_path("tpfeed_t").rfind("/tmp/", 0) == 0) GTEST_SKIP() << "the program itself is under /tmp";
  ClosedPort port;
  const std::string script =
      "set -e\n"
      "mount -t tmpfs -o mode=1777 none /tmp\n"
      "mkdir -m 0777 /tmp/dest\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo theirs > /tmp/tpfdlog'\n"
      "mount --bind /tmp/dest /tmp/dest\n"
      "mount -o remount,bind,ro /tmp\n"
      "set +e\n"
      "\"$@\" </dev/null 2>/tmp/dest/stderr\n"
      "echo \"status=$?\"\n"
      "echo '--- stderr'; cat /tmp/dest/stderr\n"
      "echo '--- moved'; cat /tmp/dest/job.log 2>/dev/null\n"
      "echo '--- fallback'; cat /tmp/tpfdlog; ls /tmp\n";
  struct Case {
    std::vector<std::string> words;
    std::string status, in_stderr;
  } cases[] = {
      {{"127.0.0.1", "job1", "-pc", port.port_str(), "retry=0", "lognm=/tmp/dest/job.log"}, "1",
       "\t\t log rename failed\n"},
      {{"p1"}, "2", "Not enough parameters specified (2 vs. 3)\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh",
                                     "-c", script,          "sh",      bin_path("tpfeed_t")};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = run("/usr/bin/unshare", args, "", "", 30);
    if (r.out.find("status=") == std::string::npos) GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_NE(r.out.find("status=" + c.status + "\n"), std::string::npos) << r.out;
    const std::string err = r.out.substr(r.out.find("--- stderr\n"));
    EXPECT_NE(err.find("could not open file "), std::string::npos) << r.out;
    EXPECT_EQ(count_of(err, c.in_stderr), 1) << r.out;
    EXPECT_EQ(err.find("renamed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--- moved\n--- fallback\ntheirs\ndest\ntpfdlog\n"), std::string::npos) << r.out;
  }
}

// ---- hostile words -----------------------------------------------------------------------------------

// Shell metacharacters in every word of the command line and in the printer's name: none of them
// runs anything (a command that ran would make a "pwned" file in the job's folder), the filter gets
// its parameters word for word, and the job prints.
TEST(Hostile, ShellMetacharactersInEveryWord) {
  FakeServer srv;
  TempDir dir;
  int mark = 0;
  // A text that would run "touch pwnedN..." in several ways if a shell ever read it.
  auto evil = [&](const std::string &head) {
    std::string m = "pwned" + std::to_string(++mark);
    return head + ";touch " + m + "$(touch " + m + "b)`touch " + m + "c`|" + m + "d&>" + m + "e'\"\\ *?~!#\n";
  };
  const std::string printer = "p;$(x)`y`|&>'\"\\ *?~!#";
  const std::string filter = dir.file("f;touch pwnedF $(touch pwnedG)'");
  write_file(filter, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.out\"\nexec cat\n", 0755);
  write_file(dir.file("printcap"), "x:lp=" + printer + ":tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n");
  const std::string lognm = dir.file("l;$(touch pwnedL)`touch pwnedM`.log");
  const std::vector<std::string> params = {evil("a"), evil("-b c"), "'", "\"", "$(", "`", "\\", ";"};
  std::vector<std::string> args = {printer, evil("job"), "-ld", "lognm=" + lognm, "ps=" + evil("").substr(0, 39),
                                   "service=" + evil("").substr(0, 79), "dd=;", "pt=`", "filter=" + filter, "-x"};
  args.insert(args.end(), params.begin(), params.end());
  LoggedRun lr = run_logged(dir, "tpfeed_t", args, "a\n");
  EXPECT_EQ(lr.r.exit_status, 0) << lr.log << read_file(lognm);
  for (const std::string &n : names_in(dir.path())) EXPECT_NE(n.rfind("pwned", 0), 0u) << n << " was made";
  std::string want;
  for (const std::string &p : params) want += p + "\n";
  EXPECT_EQ(read_file(dir.file("args.out")), want);
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "a\n\r\f");
  EXPECT_NE(read_file(lognm).find("Remote print complete\n"), std::string::npos) << lr.log;
}

// Huge words: a printer name of 10,000 characters, and 10,000-character values for the keywords,
// the port word and a filter parameter. The job is refused (status 2, with its reason) or goes on
// as far as the word allows; it never crashes and never connects with a cut value.
TEST(Hostile, HugeWordsOnTheCommandLine) {
  const std::string big(10000, 'n');
  struct Case {
    std::vector<std::string> words;  // after "PRINTER job1"
    std::string printer;
    int status;
    std::string last;  // the log's last line without its stamp
  };
  FakeServer srv;
  const std::vector<Case> cases = {
      {{"-pc", srv.port_str()}, big, 2, "FATAL ERROR -  printer name too long"},
      {{srv.port_str()}, big, 2, "FATAL ERROR -  printer name too long"},
      {{"-pc", srv.port_str(), "ps=" + big}, "127.0.0.1", 2, "FATAL ERROR -  value of ps= too long"},
      {{"-pc", srv.port_str(), "filter=" + big}, "127.0.0.1", 2, "FATAL ERROR -  value of filter= too long"},
      {{"-pc", srv.port_str(), "lognm=/tmp/" + big}, "127.0.0.1", 2, "FATAL ERROR -  value of lognm= too long"},
      {{"-pc", srv.port_str(), "service=" + big}, "127.0.0.1", 2, "FATAL ERROR -  value of service= too long"},
      // A port word far beyond 65535 is refused as it stands (the line shows its first 80 digits).
      {{"-pc", std::string(10000, '9')},
       "127.0.0.1",
       2,
       "FATAL ERROR -  TCP port " + std::string(80, '9') + " is out of range (1 to 65535)"},
      {{"-pc", srv.port_str(), "pi=" + std::string(10000, '7'), "cd=-" + std::string(10000, '8')},
       "127.0.0.1",
       0,
       "Remote print complete"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::vector<std::string> args = {c.printer, "job" + big, "-ld", "lognm=" + dir.file("job.log"), "retry=0"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    args.insert(args.end(), {"-x", big, "short"});
    LoggedRun lr = run_logged(dir, "tpfeed_t", args, "a\n");
    std::string what = c.words.back().substr(0, 20);
    EXPECT_EQ(lr.r.exit_status, c.status) << what << " signal " << lr.r.term_signal;
    std::vector<std::string> lines = lines_of(unstamp(lr.log));
    ASSERT_FALSE(lines.empty()) << what;
    EXPECT_EQ(lines.back(), "TT " + c.last) << what;
  }
}

// Printcap values of 1 MB: in a capability the job reads, the lookup fails with the reason; in a
// capability nobody reads, or in an entry that is not the printer's, it is passed over.
TEST(Hostile, MegabytePrintcapValue) {
  const std::string mb(1 << 20, 'v');
  FakeServer srv;
  struct Case {
    std::string before, inside;  // text before the entry, fields inside it
    int status;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"", "tpfd_s=" + mb + ":", 2, "FATAL ERROR -  value of tpfd_s= too long"},
      {"", "tpfd_lognm=" + mb + ":", 2, "FATAL ERROR -  value of tpfd_lognm= too long"},
      {"", "tpfd_f=" + mb + ":", 2, "FATAL ERROR -  value of tpfd_f= too long"},
      {"", "tpfd_zz=" + mb + ":", 0, "Remote print complete"},
      {"other:lp=" + mb + ":tpfd_s=" + mb + ":\n", "", 0, "Remote print complete"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    write_file(dir.file("printcap"),
               c.before + "p1:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":" + c.inside + "\n");
    LoggedRun lr = run_logged(dir, "tpfeed_t", {"p1", "job1", "-ld"}, "a\n");
    EXPECT_EQ(lr.r.exit_status, c.status) << c.last;
    EXPECT_LT(lr.r.seconds, 10);
    std::vector<std::string> lines = lines_of(unstamp(lr.log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "TT " + c.last);
  }
}

// ---- strangers in queued mode ----------------------------------------------------------------------

// In queued mode a stranger sends a forged final reject before each answer and connects to the
// job's port before the server does: the job ignores the datagram, closes the stranger's
// connection, takes the server's and prints, well within its time limits.
TEST(Hostile, StrangerPeerInQueuedMode) {
  FakeQueueServer srv({.stranger_datagram = true, .back = Back::kStrangerThenServer});
  TempDir dir;
  RunResult r = run(bin_path("tpfeed_queued"),
                    {srv.address(), "job=#", "-pc", "9100", "-ld", "lognm=" + dir.file("job.log")}, "a\nb\n",
                    dir.path(), 60);
  std::string log = unstamp(read_file(dir.file("job.log")));
  EXPECT_EQ(r.exit_status, 0) << log;
  EXPECT_LT(r.seconds, 20);
  EXPECT_TRUE(srv.stranger_closed());
  ASSERT_TRUE(srv.wait_back_done(10)) << srv.trouble();
  EXPECT_EQ(srv.back_data(), "a\n\rb\n\r\f");
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(log.find("job removed by operator"), std::string::npos) << log;
  EXPECT_EQ(log.find("rejected"), std::string::npos) << log;
  EXPECT_NE(log.find("TT Job queued successfully\nTT Connection Established\n"), std::string::npos) << log;
}

}  // namespace
