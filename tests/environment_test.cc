// What tpfeed takes from its environment: the printcap to read (TPFEED_PRINTCAP) and a descriptor
// for a copy of its log (TPFEED_LOG_FD), both ignored by a set-user-ID run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/e2e_util.h"

namespace {

// A printcap whose only entry p1 has the given port.
std::string printcap_with_port(const std::string &port) {
  return "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + port + ":\n";
}

TEST(Environment, PrintcapAndLogCopyNamedByTheCaller) {
  TempDir dir;
  write_file(dir.file("printcap"), "other:lp=other:tpfd_n=127.0.0.1:\n");  // the built-in one
  write_file(dir.file("named"), printcap_with_port("1"));
  int copy = open(dir.file("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GT(copy, 2);
  const Env env = {"TPFEED_PRINTCAP=" + dir.file("named"), "TPFEED_LOG_FD=" + std::to_string(copy)};
  // Port 1 on loopback refuses: the job fails after its one retry and keeps its log.
  RunResult r = run(bin_path("tpfeed_t"), {"p1", "1", "retry=0", "lognm=" + dir.file("job.log")},
                    "x", dir.path(), 120, env);
  close(copy);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::string log = read_file(dir.file("job.log"));
  EXPECT_NE(log.find("\t\t Printcap file: " + dir.file("named") + "\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(dir.file("copy")), log);
}

TEST(Environment, IgnoredByASetUserIdRun) {
  struct passwd *nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  TempDir dir;
  chmod(dir.path().c_str(), 01777);  // a shared folder like /tmp: the log may move into it
  const std::string prog = dir.file("tpfeed_setuid");
  write_file(prog, read_file(bin_path("tpfeed_t")), 0755);
  ASSERT_EQ(chown(prog.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(prog.c_str(), 04755), 0);
  write_file(dir.file("printcap"), printcap_with_port("1"));
  write_file(dir.file("named"), "other:lp=other:tpfd_n=127.0.0.1:\n");
  int copy = open(dir.file("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GT(copy, 2);
  const Env env = {"TPFEED_PRINTCAP=" + dir.file("named"), "TPFEED_LOG_FD=" + std::to_string(copy)};
  RunResult r = run(prog, {"p1", "1", "retry=0", "lognm=" + dir.file("job.log")}, "x", dir.path(), 120, env);
  close(copy);
  struct stat st;
  ASSERT_EQ(stat(dir.file("job.log").c_str(), &st), 0) << r.err;
  if (st.st_uid != nobody->pw_uid) GTEST_SKIP() << "the set-user-ID bit has no effect here (nosuid?)";
  std::string log = read_file(dir.file("job.log"));
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(log.find("\t\t Printcap file: printcap\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(dir.file("copy")), "");
  unlink(dir.file("job.log").c_str());
}

}  // namespace
