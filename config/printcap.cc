#include "config/printcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/settings.h"
#include "link/address.h"
#include "log/job_log.h"
#include "util/io.h"

const char *chosen_printcap() {
  const char *named = secure_getenv("TPFEED_PRINTCAP");
  return named != nullptr && named[0] != '\0' ? named : kBuildPrintcap;
}

PrintcapState printcap;

namespace {

void close_printcap();

// Opens the folder dir for the log's new name, one component at a time. A symbolic link on the
// way is followed, unless the folder that holds it is sticky and writable by everyone (like /tmp)
// and the link belongs neither to that folder's owner nor to the user the job runs as: such a link
// may have been planted by anybody, and the folder is refused. Every component is opened without
// following a link, so nothing swapped in meanwhile is followed unchecked. The open folder, or -1.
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
  bool refused = false;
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
      continue;
    }
    struct stat folder, again;
    char target[4096];
    ssize_t n = -1;
    bool open_to_all = false;
    if (++links <= 40 && fstat(fd, &folder) == 0) {
      open_to_all = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
      n = readlinkat(fd, part.c_str(), target, sizeof target - 1);
    }
    // The link read must be the one looked at.
    bool same = n > 0 && fstatat(fd, part.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == st.st_ino &&
                again.st_dev == st.st_dev && again.st_uid == st.st_uid;
    if (!same || (open_to_all && st.st_uid != folder.st_uid && st.st_uid != geteuid())) {
      refused = true;
      continue;
    }
    target[n] = '\0';
    if (target[0] == '/') {
      close(fd);
      fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

void rename_log(const char *newpath) {
  int rc = move_log(newpath);
  if (rc == 0) {
    log_printf("\t\t log file renamed to %s\n", job_log.path);
  } else if (rc < 0) {
    log_printf("\t\t log rename failed\n");
  }
  log_flush();
}

}  // namespace

// The command line's log placement: "lognm=PATH" names the log, "log=DIR" moves it into DIR under
// its own file name.
void place_log_from_command_line() {
  if (settings.log_name_given) {
    if (settings.log_name[0] != '\0') rename_log(settings.log_name);
    return;
  }
  if (settings.log_folder[0] == '\0' || std::strcmp(settings.log_folder, "/tmp") == 0) return;
  const char *slash = std::strrchr(job_log.path, '/');
  const char *base = slash ? slash + 1 : job_log.path;
  char target[sizeof job_log.path + 1];
  size_t dl = std::strlen(settings.log_folder);
  bool sep = settings.log_folder[dl - 1] != '/';
  int n = std::snprintf(target, sizeof target, "%s%s%s", settings.log_folder, sep ? "/" : "", base);
  if (n < 0 || static_cast<size_t>(n) >= sizeof job_log.path) {
    log_printf("\t\t log rename failed\n");
    log_flush();
    return;
  }
  rename_log(target);
}

namespace {

// Reads a capability into a setting; a value longer than the setting holds fails the lookup.
int read_cap(const char *name, char *out, unsigned cap, bool *too_long) {
  int r = get_string(name, out, cap);
  if (r == -2) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "value of tpfd%s too long", name);
    write_error(msg);
    *too_long = true;
  }
  return r;
}

}  // namespace

namespace {

// The entry the lookup found, held on its own (the rest of the file is not kept): its bytes from
// its first line to the newline that ends it, and its offset in the file. Its capabilities are
// read from here.
std::string pc_entry;
long pc_entry_at = 0;

// The lookup reads the file this many bytes at a time: as fast as 64 KiB (a 10,000-entry file
// takes about 55 reads) with a quarter of the memory.
const size_t kPrintcapWindow = 16 * 1024;

// Reads a printcap held in memory the way the lookup does: comment lines (a "#" at the start of a
// line, up to and including its newline) are left out, and pos counts every byte passed.
struct PcReader {
  const char *data;
  size_t len;
  size_t pos;
  bool bol;

  int raw() { return pos < len ? static_cast<unsigned char>(data[pos++]) : -1; }
  int next() {
    int ch = raw();
    while (ch == '#' && bol) {
      const void *nl = pos < len ? std::memchr(data + pos, '\n', len - pos) : nullptr;
      if (nl == nullptr) {
        pos = len;
        return -1;
      }
      pos = static_cast<size_t>(static_cast<const char *>(nl) - data) + 1;
      ch = raw();
    }
    if (ch >= 0) bol = (ch == '\n');
    return ch;
  }
};


void close_printcap() {
  if (printcap.stream != nullptr) std::fclose(printcap.stream);
  printcap.stream = nullptr;
  std::string().swap(pc_entry);
  pc_entry_at = 0;
}


// Blanks that may stand before a line's end (a CR before the newline is part of the line end).
bool is_blank(int ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// The printcap could be opened but not read to its end: say so in words.
void report_read_error(int err) {
  log_step("Cannot read printcap file %s: %s\n", printcap.path, std::strerror(err));
}

}  // namespace

// An entry starts at the first line after the previous entry's last line that is neither a
// comment nor blank, and ends at a newline that does not follow a backslash. The key must equal a
// whole field of the entry: the text between two ":", or between the entry's start or its last
// ":" and its end (with trailing blanks and a CR left out). This reads byte by byte: the offset of
// the first matching entry, or -1.
static long scan_entries(const char *data, size_t len, const char *key) {
  PcReader r{data, len, 0, true};
  for (;;) {
    // The entry's first line: blank lines are passed over (comment lines the reader skips itself).
    size_t line_start = r.pos;
    int ch;
    for (;;) {
      bool bol = r.bol;
      ch = r.next();
      if (ch < 0) return -1;
      if (bol) line_start = r.pos - 1;
      if (ch != '\n' && !is_blank(ch)) break;
    }
    const size_t entry_start = line_start;

    // The fields of this entry, up to its end.
    size_t i = 0;
    bool matching = true;   // the field so far equals the start of key
    bool trailing = false;  // blanks after a whole match (allowed only before the entry's end)
    int prev = 0;           // last byte other than CR
    for (;;) {
      bool end = ch < 0 || (ch == '\n' && prev != '\\');
      if (end || ch == ':') {
        if (matching && key[i] == '\0' && (end || !trailing)) return static_cast<long>(entry_start);
        if (end) break;
        i = 0;
        matching = true;
        trailing = false;
      } else if (matching) {
        if (key[i] == '\0' && is_blank(ch)) {
          trailing = true;
        } else if (!trailing && key[i] != '\0' && ch == static_cast<unsigned char>(key[i])) {
          ++i;
        } else {
          matching = false;
        }
      }
      if (ch != '\r') prev = ch;
      ch = r.next();  // the end of the file ends the entry too
    }
    if (ch < 0) return -1;
  }
}

namespace {

// The offset of the first newline at or after from, or len.
size_t line_end(const char *data, size_t len, size_t from) {
  const void *nl = from < len ? std::memchr(data + from, '\n', len - from) : nullptr;
  return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - data) : len;
}

// Where the entry whose line starts at i ends: the offset of the newline that ends it, or len when
// the data ends first, with *stop then the start of the line the data cut off (a walk over more of
// the data goes on from there). i is the entry's first line when first; otherwise a line after a
// continued line, where comment lines are passed over.
size_t entry_end(const char *data, size_t len, size_t i, bool first, size_t *stop) {
  for (;;) {
    if (!first) {
      while (i < len && data[i] == '#') {  // comment lines inside the entry
        size_t c = line_end(data, len, i);
        if (c == len) {
          *stop = i;
          return len;
        }
        i = c + 1;
      }
    }
    first = false;
    size_t nl = line_end(data, len, i);
    if (nl == len) {
      *stop = i;
      return len;
    }
    size_t last = nl;  // the line's last byte other than CR, if any
    while (last > i && data[last - 1] == '\r') --last;
    if (last == i || data[last - 1] != '\\') return nl;
    i = nl + 1;
  }
}

// The next entry at or after offset at, which starts a line between entries: its first line's
// start and the offset of the newline that ends it (len when the data ends first, with *stop as
// entry_end gives it). false when only comment and blank lines are left. Works a line at a time,
// by the same rules as scan_entries.
bool next_entry(const char *data, size_t len, size_t at, size_t *start, size_t *end, size_t *stop = nullptr) {
  size_t i = at;
  for (;;) {  // comment and blank lines before the entry
    if (i >= len) return false;
    if (data[i] == '#') {
      size_t nl = line_end(data, len, i);
      if (nl == len) return false;
      i = nl + 1;
      continue;
    }
    size_t j = i;
    while (j < len && is_blank(static_cast<unsigned char>(data[j]))) ++j;
    if (j == len) return false;
    if (data[j] != '\n') break;
    i = j + 1;
  }
  *start = i;
  size_t cut = 0;
  *end = entry_end(data, len, i, true, &cut);
  if (stop != nullptr) *stop = cut;
  return true;
}

}  // namespace

// A field equal to key is key's bytes in a row in the data (a comment line left out can only join
// text at a newline, and key holds none). So the search jumps to each place where key's bytes
// stand, finds the entry around it a line at a time, and reads only that entry byte by byte.
long printcap_find_entry(const char *data, size_t len, const char *key) {
  const size_t klen = std::strlen(key);
  if (klen == 0 || std::memchr(key, '\n', klen) != nullptr) return scan_entries(data, len, key);
  size_t at = 0;  // a line start between entries
  while (at < len) {
    const void *hit = memmem(data + at, len - at, key, klen);
    if (hit == nullptr) return -1;
    const size_t q = static_cast<size_t>(static_cast<const char *>(hit) - data);
    size_t start = 0, end = 0;
    do {
      if (!next_entry(data, len, at, &start, &end)) return -1;
      at = end + 1;
    } while (end < q);
    const size_t n = end < len ? end + 1 : len;
    if (scan_entries(data + start, n - start, key) == 0) return static_cast<long>(start);
  }
  return -1;
}

int printcap_value(const char *data, size_t len, long start, const char *lname, char *out, unsigned cap) {
  if (cap > 0) out[0] = '\0';
  if (start < 0 || static_cast<size_t>(start) > len || lname[0] == '\0') return -1;
  PcReader r{data, len, static_cast<size_t>(start), true};
  size_t i = 0;
  int p = '\\';  // the byte before ch, a CR before a newline left out

  // Whether ch (read after p) is the newline that ends the entry.
  auto entry_end = [&](int ch) { return ch == '\n' && p != '\\'; };
  for (;;) {
    int ch = r.next();
    if (ch < 0 || entry_end(ch)) return -1;
    if (ch != '\r') p = ch;
    if (ch == ':') {
      i = 0;
      continue;
    }
    if (ch == static_cast<unsigned char>(lname[i])) {
      ++i;
      if (lname[i] != '\0') continue;
      break;  // the whole name matched at the start of a field
    }
    // Not this capability: skip the rest of the field.
    for (;;) {
      ch = r.next();
      if (ch < 0 || entry_end(ch)) return -1;
      if (ch != '\r') p = ch;
      if (ch == ':') break;
    }
    i = 0;
  }

  // The value: raw bytes (comment lines included) up to the next ":", or up to the entry's end
  // when its last field has no closing ":" (then without the CR and blanks before the line end).
  // The server address may be an IPv6 one in brackets: up to its "]" a ":" is part of the value.
  bool in_brackets = std::strcmp(lname, "tpfd_n=") == 0 && r.pos < len && data[r.pos] == '[';
  unsigned n = 0;
  p = 0;
  for (;;) {
    int ch = r.raw();
    if (ch < 0) {
      if (cap > 0) out[0] = '\0';
      return -3;
    }
    if (ch == ']') in_brackets = false;
    if (ch == ':' && !in_brackets) break;
    if (entry_end(ch)) {
      while (n > 0 && is_blank(static_cast<unsigned char>(out[n - 1]))) --n;
      break;
    }
    if (ch != '\r') p = ch;
    if (n + 1 >= cap) {
      if (cap > 0) out[0] = '\0';
      return -2;
    }
    out[n++] = static_cast<char>(ch);
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

bool printcap_next_entry(const char *data, size_t len, size_t at, size_t *start, size_t *end) {
  return next_entry(data, len, at, start, end);
}

void printcap_fields(const char *data, size_t len, long start,
                     const std::function<void(size_t offset, const std::string &field)> &each) {
  if (start < 0 || static_cast<size_t>(start) > len) return;
  PcReader r{data, len, static_cast<size_t>(start), true};
  std::string field;
  size_t at = r.pos;
  int p = '\\';  // the byte before ch, a CR before a newline left out
  for (;;) {
    int ch = r.next();
    if (ch < 0 || (ch == '\n' && p != '\\')) break;
    if (ch != '\r') p = ch;
    if (ch == ':') {
      each(at, field);
      field.clear();
      at = r.pos;
      continue;
    }
    if (field.empty()) at = r.pos - 1;  // a comment line left out before the field is not part of it
    field += static_cast<char>(ch);
  }
  each(at, field);
}

// The file is read whole, once; the entry is found in what was read.
int printcap_search_fd(int fd, const char *key, size_t window, long *offset, std::string *entry) {
  // buf holds the bytes of the file from offset base on, have of them; at is a line start between
  // entries in buf, where the search goes on. Before more is read, what lies before at is dropped,
  // so buf holds a window of the file and the entry (or comment lines) being read, never the file.
  // The searches are those of printcap_find_entry, over this window: next_entry tells an entry
  // that ends inside the window (or with the file) exactly as over the whole file, and says when
  // the window ends first.
  const size_t klen = std::strlen(key);
  const bool jump = klen > 0 && std::memchr(key, '\n', klen) == nullptr;
  if (window == 0) window = 1;
  std::string buf;
  size_t base = 0, have = 0, at = 0;
  bool eof = false;
  size_t hit = 0;  // with jump: where key's bytes stand next in the file, at or after base + at
  bool hit_known = false;
  size_t search_from = 0;  // with jump: key's bytes start nowhere before this offset of the file
  // The entry that the window cut off last: its start and the line its walk stopped at (offsets in
  // the file), so that it is walked on from there once more is read, not again from its start.
  const size_t kNone = SIZE_MAX;
  size_t partial_at = kNone, partial_line = 0;
  auto more = [&]() -> bool {
    if (at > 0) {
      std::memmove(buf.data(), buf.data() + at, have - at);
      base += at;
      have -= at;
      at = 0;
    }
    if (buf.size() < have + window) buf.resize(have + window);
    ssize_t n;
    do {
      n = read(fd, buf.data() + have, window);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) eof = true;
    have += static_cast<size_t>(n);
    return true;
  };
  // next_entry over the window from at, going on with the entry that the window cut off last.
  auto entry_at = [&](size_t *s, size_t *e) {
    size_t stop = 0;
    if (partial_at != kNone && partial_at >= base + at) {  // only lines between entries lie before it
      *s = partial_at - base;
      *e = entry_end(buf.data(), have, partial_line - base, false, &stop);
    } else if (!next_entry(buf.data(), have, at, s, e, &stop)) {
      return false;
    }
    partial_at = *e == have ? base + *s : kNone;
    partial_line = base + stop;
    return true;
  };
  // Moves at over the comment and blank lines that the window holds whole: they are no part of
  // any entry. Then at is the next entry's start, or the start of a line the window cuts off.
  auto pass_lines = [&]() {
    size_t s = 0, e = 0;
    if (entry_at(&s, &e)) {
      at = s;
      return;
    }
    for (;;) {  // only comment and blank lines are left
      const size_t nl = line_end(buf.data(), have, at);
      if (nl == have) return;
      at = nl + 1;
    }
  };
  // Moves at over the entries that end inside the window, and the lines between.
  auto pass_entries = [&]() {
    size_t s = 0, e = 0;
    while (entry_at(&s, &e) && e < have) at = e + 1;
    pass_lines();
  };
  try {
    for (;;) {
      if (jump && !(hit_known && hit >= base + at)) {
        const size_t from = std::max(at, search_from > base ? search_from - base : 0);
        const void *p = from < have ? memmem(buf.data() + from, have - from, key, klen) : nullptr;
        if (p == nullptr) {
          if (eof) return -1;
          if (have + 1 >= klen) search_from = std::max(search_from, base + have + 1 - klen);
          // key's bytes start past have - klen, if anywhere; key holds no newline, so no entry that
          // ends inside the window holds them.
          pass_entries();
          if (!more()) return -2;
          continue;
        }
        hit = base + static_cast<size_t>(static_cast<const char *>(p) - buf.data());
        hit_known = true;
      }
      size_t s = 0, e = 0;
      const bool found = entry_at(&s, &e);
      if (!eof && (!found || e == have)) {  // the window ends before the entry does
        if (found)
          at = s;
        else
          pass_lines();
        if (!more()) return -2;
        continue;
      }
      if (!found) return -1;
      const size_t n = e < have ? e + 1 : have;
      if (jump && base + e < hit) {  // before the place of key's bytes: not this entry
        at = n;
        continue;
      }
      if (scan_entries(buf.data() + s, n - s, key) == 0) {
        *offset = static_cast<long>(base + s);
        if (n - s <= window) {
          entry->assign(buf.data() + s, n - s);
        } else {  // a long entry stays where it is, without a second copy
          buf.resize(n);
          buf.erase(0, s);
          entry->swap(buf);
        }
        return 0;
      }
      at = n;
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -2;
  }
}

void use_printcap_file(const char *path) { printcap.path = path; }

// The file is read a window at a time; only the entry found is kept.
int find_printer_data(const char *key) {
  printcap.stream = std::fopen(printcap.path, "r");
  if (printcap.stream == nullptr) {
    report_read_error(errno);
    return -1;
  }
  log_printf("\t\t Printcap file: %s\n", printcap.path);
  log_flush();
  printcap.entry_offset = 0;
  std::string().swap(pc_entry);
  pc_entry_at = 0;

  long at = 0;
  const int r = printcap_search_fd(fileno(printcap.stream), key, kPrintcapWindow, &at, &pc_entry);
  if (r == -2) report_read_error(errno);
  if (r != 0) {
    close_printcap();
    return -1;
  }
  printcap.entry_offset = pc_entry_at = at;
  log_printf("\t\t Printcap position %ld\n", printcap.entry_offset);
  log_flush();
  return 0;
}

int get_string(const char *name, char *out, unsigned cap) {
  char lname[16];
  if (name[0] == '_')
    std::snprintf(lname, sizeof lname, "tpfd%s", name);
  else
    std::snprintf(lname, sizeof lname, "%s", name);
  if (cap > 0) out[0] = '\0';

  if (printcap.entry_offset < pc_entry_at || static_cast<size_t>(printcap.entry_offset - pc_entry_at) > pc_entry.size()) {
    log_step("Couldn't seek to position %ld in printcap entry %s\n", printcap.entry_offset, name);
    return -1;
  }
  int r = printcap_value(pc_entry.data(), pc_entry.size(), printcap.entry_offset - pc_entry_at, lname, out, cap);
  if (r == -3) {
    log_step("Format error in printcap entry %s\n", name);
    return 0;
  }
  return r;
}

namespace {

bool port_passed() { return settings.tcp_port != 0; }
bool phyport_passed() { return settings.physical_port != 0; }
bool service_passed() { return settings.service[0] != '\0'; }
bool log_name_passed() { return settings.log_name_given != 0; }
bool filter_passed() { return settings.filter_name[0] != '\0'; }
bool eof_passed() { return settings.eof_wait >= 0; }
bool cancel_passed() { return settings.cancel_finish >= 0; }
bool mode_passed() { return settings.mode_from_command_line != 0; }
bool poll_string_passed() { return settings.poll_string[0] != '\0'; }
bool poll_trigger_passed() { return settings.poll_trigger[0] != '\0'; }
bool poll_interval_passed() { return settings.poll_interval != 0; }
bool poll_response_passed() { return settings.poll_response[0] != '\0'; }
bool delay_trigger_passed() { return settings.delay_trigger[0] != '\0'; }

int as_read(int v) { return v; }
int no_negative_wait(int v) { return v > 0 ? v : 0; }
int attempts_for_retries(int v) { return v == __INT_MAX__ ? v : v + 1; }

const unsigned kValueSize = 80;  // the value of a capability that is not copied as it stands

using K = CapKind;
const Capability kCapabilities[] = {
    {.name = "tpfd_n=", .kind = K::kAddress, .setting = "server address", .size = kValueSize},
    {.name = "tpfd_p=", .kind = K::kPort, .setting = "TCP port", .size = kValueSize, .port = &settings.tcp_port,
     .command_line_set = port_passed, .passed_line = "Server port passed, ignoring printcap"},
    {.name = "tpfd_pp=", .kind = K::kPort, .setting = "physical port", .size = kValueSize,
     .port = &settings.physical_port, .command_line_set = phyport_passed,
     .passed_line = "Physical port passed, ignoring printcap"},
    {.name = "tpfd_s=", .kind = K::kText, .setting = "service name", .text = settings.service,
     .size = sizeof settings.service, .command_line_set = service_passed,
     .passed_line = "Service name passed, ignoring printcap"},
    {.name = "tpfd_lognm=", .kind = K::kLogName, .setting = "job log name", .size = kValueSize,
     .command_line_set = log_name_passed},
    {.name = "tpfd_f=", .kind = K::kText, .setting = "filter program", .text = settings.filter_name,
     .size = sizeof settings.filter_name, .command_line_set = filter_passed,
     .passed_line = "Filter parameter passed, ignoring printcap"},
    {.name = "tpfd_pcs=", .kind = K::kText, .setting = "prefix control string", .text = settings.prefix_string,
     .size = sizeof settings.prefix_string},
    {.name = "tpfd_scs=", .kind = K::kText, .setting = "suffix control string", .text = settings.suffix_string,
     .size = sizeof settings.suffix_string},
    {.name = "tpfd_ld=", .kind = K::kFlag, .setting = "log disposal", .size = kValueSize, .number = &settings.remove_log,
     .words = {"keep", nullptr}, .values = {0, 0}, .bad_line = "Bad log disposal printcap entry"},
    {.name = "tpfd_q=", .kind = K::kFlag, .setting = "queued mode", .size = kValueSize, .number = &settings.queued,
     .words = {"disable", nullptr}, .values = {0, 0}, .bad_line = "Bad queuing printcap entry"},
    {.name = "tpfd_cd=", .kind = K::kNumber, .setting = "stability wait", .size = kValueSize,
     .number = &settings.connect_delay, .convert = as_read},
    {.name = "tpfd_eof=", .kind = K::kNumber, .setting = "delivery check wait", .size = kValueSize,
     .number = &settings.eof_wait, .convert = no_negative_wait, .command_line_set = eof_passed},
    {.name = "tpfd_cancel=", .kind = K::kFlag, .setting = "cancel", .size = kValueSize,
     .number = &settings.cancel_finish, .words = {"finish", nullptr}, .values = {1, 0},
     .command_line_set = cancel_passed, .bad_line = "Bad cancel printcap entry"},
    {.name = "tpfd_retry=", .kind = K::kNumber, .setting = "retries", .size = kValueSize,
     .number = &settings.max_connects, .convert = attempts_for_retries},
    {.name = "tpfd_text=", .kind = K::kFlag, .setting = "data mode", .size = kValueSize, .number = &settings.binary,
     .words = {"disable", "enable"}, .values = {1, 0}, .command_line_set = mode_passed,
     .bad_line = "Bad text flag in printcap"},
    {.name = "tpfd_terse=", .kind = K::kFlag, .setting = "queue datagram dump", .size = kValueSize,
     .number = &settings.dump_datagrams, .words = {"disable", nullptr}, .values = {1, 0}},
    {.name = "tpfd_tc=", .kind = K::kFlag, .setting = "completion check", .size = kValueSize,
     .number = &settings.check_completion, .words = {"disable", nullptr}, .values = {1, 0},
     .bad_line = "Bad termination connect flag in printcap"},
    {.name = "tpfd_ps=", .kind = K::kText, .setting = "poll string", .text = settings.poll_string,
     .size = sizeof settings.poll_string, .command_line_set = poll_string_passed},
    {.name = "tpfd_pt=", .kind = K::kText, .setting = "poll trigger", .text = settings.poll_trigger,
     .size = sizeof settings.poll_trigger, .command_line_set = poll_trigger_passed},
    {.name = "tpfd_pi=", .kind = K::kNumber, .setting = "poll time-out", .size = kValueSize,
     .number = &settings.poll_interval, .convert = as_read, .command_line_set = poll_interval_passed},
    {.name = "tpfd_pr=", .kind = K::kText, .setting = "poll answer", .text = settings.poll_response,
     .size = sizeof settings.poll_response, .command_line_set = poll_response_passed},
    {.name = "tpfd_dd=", .kind = K::kText, .setting = "delay trigger", .text = settings.delay_trigger,
     .size = sizeof settings.delay_trigger, .command_line_set = delay_trigger_passed},
};

// The printer's address: the printcap's dotted tpfd_n=, else the printer name resolved.
// value is what tpfd_n= held (empty when absent). false when neither gives one (logged).
bool server_address(const char *name, const char *value) {
  settings.server_address = value[0] != '\0' ? inet_addr(value) : INADDR_NONE;
  if (settings.server_address != INADDR_NONE) return true;
  // An IPv6 address stands in brackets (they keep its colons in the value).
  if (value[0] == '[') {
    int set = set_ipv6_target(value);
    if (set == kAddressNotFound) write_error("tpfd_n= holds no valid IPv6 address in its brackets");
    return set == kAddressSet;
  }
  int found = resolve_target(name);
  if (found != kAddressSet) {
    if (found == kAddressNotFound) write_error("could not resolve printer name and no IP in printcap");
    return false;
  }
  log_printf("\t\t Printer name %s resolved by system call\n", name);
  log_flush();
  return true;
}

// The lookup; watch (may be null) is told every capability, and with a watch the log stays where
// it is.
int lookup(const char *name, const CapWatch *watch) {
  char key[80];
  if (std::strlen(name) > sizeof key - 4) {
    write_error("printer name too long");
    return -1;
  }
  std::snprintf(key, sizeof key, "lp=%s", name);
  log_step("Printer Name is %s\n", key);

  if (settings.use_printcap == 0) {
    log_printf("\t\t Printcap search disabled\n");
    log_flush();
    if (name[0] >= '0' && name[0] <= '9') {
      settings.server_address = inet_addr(name);
      if (settings.server_address != INADDR_NONE) return 0;
    }
    int found = resolve_target(name);
    if (found == kAddressSet) return 0;
    if (watch == nullptr) {
      if (found == kAddressRefused) std::exit(2);
      exit_with_error("could not resolve printer name", 2);
    }
    if (found != kAddressRefused) write_error("could not resolve printer name");
    return -1;
  }

  if (find_printer_data(key) == -1) {
    write_error("get_server_info: No printcap or print data entry for device");
    return -1;
  }

  for (const Capability &row : kCapabilities) {
    auto tell = [&](CapUse use, const char *v) {
      if (watch != nullptr) (*watch)(row, use, v);
    };
    if (row.command_line_set != nullptr && row.command_line_set()) {
      if (row.passed_line != nullptr) {
        log_printf("\t\t %s\n", row.passed_line);
        log_flush();
      }
      tell(CapUse::kCommandLine, "");
      continue;
    }
    char value[kValueSize];
    char *out = row.kind == CapKind::kText ? row.text : value;
    bool too_long = false;
    int r = read_cap(row.name + 4, out, row.size, &too_long);
    if (too_long) {
      tell(CapUse::kTooLong, "");
      close_printcap();
      return -1;
    }
    if (r <= 0) out[0] = '\0';
    CapUse use = r > 0 ? CapUse::kApplied : CapUse::kAbsent;
    switch (row.kind) {
      case CapKind::kAddress:
        tell(use, out);
        if (!server_address(name, out)) {
          close_printcap();
          return -1;
        }
        continue;
      case CapKind::kPort:
        if (r > 0) *row.port = htons(static_cast<uint16_t>(static_cast<unsigned>(parse_decimal(out)) & 0xFFFFu));
        break;
      case CapKind::kNumber:
        if (r > 0) *row.number = row.convert(parse_decimal(out));
        break;
      case CapKind::kText:
        break;
      case CapKind::kFlag:
        if (r > 0) {
          int i = 0;
          while (i < 2 && (row.words[i] == nullptr || std::strcmp(out, row.words[i]) != 0)) ++i;
          if (i < 2) {
            *row.number = row.values[i];
          } else {
            use = CapUse::kBadValue;
            if (row.bad_line != nullptr) {
              log_printf("\t\t %s\n", row.bad_line);
              log_flush();
            }
          }
        }
        break;
      case CapKind::kLogName:
        if (r > 0 && watch == nullptr) rename_log(out);
        break;
    }
    tell(use, out);
  }

  log_flush();
  close_printcap();
  return 0;
}

}  // namespace

std::span<const Capability> capability_table() { return kCapabilities; }

const Capability *find_capability(const char *name) {
  for (const Capability &row : kCapabilities)
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

int get_server_info(const char *name) {
  place_log_from_command_line();
  return lookup(name, nullptr);
}

int lookup_printer(const char *name, const CapWatch &watch) { return lookup(name, &watch); }
