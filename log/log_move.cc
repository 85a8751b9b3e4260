#include "log/log_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/job_log.h"
#include "log/log_texts.h"
#include "util/io.h"

namespace {

// Whether a folder or link belongs to root or to the user the job runs as: nobody else can have
// put it there or change where it leads.
bool trusted_owner(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Whether the open folder fd may hold the log or lead to it: a trusted owner, and writable by
// nobody else unless it is sticky, where nobody can rename or remove what another user put there
// (like /tmp). Nobody else: not everyone, and not a group other than root's or the job's own (a
// spool folder the job's group shares, like lp's, is the admin's choice).
bool trusted_folder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !trusted_owner(st)) return false;
  if ((st.st_mode & S_ISVTX) != 0) return true;
  const bool group_of_others = st.st_gid != 0 && st.st_gid != getegid();
  return (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || !group_of_others);
}

// Opens the folder dir for the log's new name, one component at a time, from "/" (or the working
// folder). Every folder on the way must be a trusted one (trusted_folder), and a symbolic link
// is followed only when it belongs to root or the job's user: anything else may have been planted
// to lead the log (and the removal of what is at its name) somewhere else, and the path is refused.
// Every component is opened without following a link, so nothing swapped in meanwhile is followed
// unchecked. The open folder, or -1.
int open_log_folder(const char *dir) {
  std::vector<std::string> todo;  // components still to walk, the next one last
  auto push_path = [&todo](const std::string &path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
      size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      if (slash > at) parts.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  int fd = open(dir[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  push_path(dir);
  int links = 0;
  bool refused = fd >= 0 && !trusted_folder(fd);
  while (fd >= 0 && !todo.empty() && !refused) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == ".") continue;
    struct stat st;
    if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      refused = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(fd);
      fd = next;
      refused = fd >= 0 && !trusted_folder(fd);
      continue;
    }
    struct stat again;
    char target[4096];
    ssize_t n = -1;
    if (++links <= 40 && trusted_owner(st)) n = readlinkat(fd, part.c_str(), target, sizeof target - 1);
    // The link read must be the one looked at.
    bool same = n > 0 && fstatat(fd, part.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == st.st_ino &&
                again.st_dev == st.st_dev && again.st_uid == st.st_uid;
    if (!same) {
      refused = true;
      continue;
    }
    target[n] = '\0';
    if (target[0] == '/') {
      close(fd);
      fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      refused = fd >= 0 && !trusted_folder(fd);
    }
    push_path(target);
  }
  if (fd >= 0 && refused) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Gives the log file the name newpath. Any file already there is removed first (a link or a second
// name of another file is replaced, never written through); the new name is a second link to the
// log file and the old name is then removed, while it still names the log. When the new place is
// on another file system the log is copied there instead and logging goes on in the copy. A log
// without a file of its own (on standard error) is never moved. 0 on success, 1 when newpath
// names the log already (nothing to do), -1 on failure.
int move_log(const char *newpath) {
  if (!log_has_file() || log_on_stderr() || log_fd() < 0) return -1;
  size_t len = std::strlen(newpath);
  if (len == 0 || len >= sizeof job_log.path) return -1;
  const char *slash = std::strrchr(newpath, '/');
  const char *base = slash ? slash + 1 : newpath;
  if (*base == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) return -1;
  char dir[sizeof job_log.path];
  if (slash == nullptr) {
    std::snprintf(dir, sizeof dir, ".");
  } else if (slash == newpath) {
    std::snprintf(dir, sizeof dir, "/");
  } else {
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - newpath), newpath);
  }
  int dirfd = open_log_folder(dir);
  if (dirfd < 0) return -1;

  // The log already has that name: nothing to do.
  struct stat there;
  if (fstatat(dirfd, base, &there, AT_SYMLINK_NOFOLLOW) == 0 && is_log_file(there)) {
    close(dirfd);
    return 1;
  }

  unlinkat(dirfd, base, 0);
  int rc = -1;
  bool copied = false;
  // The link is made to the open log itself; by its old name only where that is not possible, and
  // then only if that name still is the log.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", log_fd());
  int linked = linkat(AT_FDCWD, self, dirfd, base, AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno != EXDEV && errno != EEXIST) linked = linkat(AT_FDCWD, job_log.path, dirfd, base, 0);
  if (linked == 0) {
    if (fstatat(dirfd, base, &there, AT_SYMLINK_NOFOLLOW) == 0 && is_log_file(there))
      rc = 0;
    else
      unlinkat(dirfd, base, 0);
  } else if (errno == EXDEV) {
    log_flush();
    int in = open(self, O_RDONLY | O_CLOEXEC);
    if (in < 0) in = open(job_log.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (in >= 0 && (fstat(in, &st) != 0 || !is_log_file(st))) {
      close(in);
      in = -1;
    }
    int out = in >= 0 ? openat(dirfd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    const bool ok = in >= 0 && out >= 0 && copy_fd(in, out) == 0;
    if (in >= 0) close(in);
    if (ok) {
      fchmod(out, 0600);
      rc = 0;
      copied = true;
      // The old name goes while it is still the old file; then logging moves to the copy.
      struct stat old;
      if (lstat(job_log.path, &old) == 0 && is_log_file(old)) unlink(job_log.path);
      log_switch_fd(out);
    } else if (out >= 0) {
      close(out);
      unlinkat(dirfd, base, 0);
    }
  }
  close(dirfd);
  if (rc == 0) {
    struct stat old;
    if (!copied && lstat(job_log.path, &old) == 0 && is_log_file(old)) unlink(job_log.path);
    std::memcpy(job_log.path, newpath, len + 1);
  }
  return rc;
}

}  // namespace

void rename_log(const char *newpath) {
  int rc = move_log(newpath);
  if (rc == 0) {
    log_printf("%s%s\n", kRenamedLine, job_log.path);
  } else if (rc < 0) {
    log_printf("\t\t log rename failed\n");
  }
  log_flush();
}

bool trusted_log_folder(const char *dir) {
  const int fd = open_log_folder(dir);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

void rename_log_into(const char *dir) {
  const char *slash = std::strrchr(job_log.path, '/');
  const char *base = slash ? slash + 1 : job_log.path;
  char target[sizeof job_log.path + 1];
  size_t dl = std::strlen(dir);
  bool sep = dl == 0 || dir[dl - 1] != '/';
  int n = std::snprintf(target, sizeof target, "%s%s%s", dir, sep ? "/" : "", base);
  if (n < 0 || static_cast<size_t>(n) >= sizeof job_log.path) {
    log_printf("\t\t log rename failed\n");
    log_flush();
    return;
  }
  rename_log(target);
}
