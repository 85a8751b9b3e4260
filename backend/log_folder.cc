// The backend's folder for tpfeed's job log; see log_folder.h.
#include "backend/log_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool LogFolder::create() {
  char tmpl[] = "/tmp/tpfeed-backend.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  path_ = tmpl;
  dir_fd_ = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir_fd_ >= 0;
}

std::string LogFolder::log_name() const {
  std::string found;
  DIR *d = fdopendir(dup(dir_fd_));
  if (d == nullptr) return "";
  rewinddir(d);
  while (struct dirent *e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) found = e->d_name;
  closedir(d);
  return found;
}

std::string LogFolder::keep() {
  std::string name = log_name();
  if (name.empty()) return "";
  char kept[] = "/tmp/tpfdXXXXXX.log";
  int fd = mkstemps(kept, 4);  // exclusive, mode 0600: nothing planted there is touched
  if (fd >= 0) {
    close(fd);
    if (renameat(dir_fd_, name.c_str(), AT_FDCWD, kept) == 0) return kept;
    unlink(kept);
  }
  return path_ + "/" + name;  // it stays in the folder, which is then not removed
}

void LogFolder::remove() {
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = -1;
  if (!path_.empty()) rmdir(path_.c_str());
}
