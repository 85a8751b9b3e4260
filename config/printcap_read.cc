#include "config/printcap_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace {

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

// Blanks that may stand before a line's end (a CR before the newline is part of the line end).
bool is_blank(int ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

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
  if (klen == 0 || std::strchr(key, '\n') != nullptr) return scan_entries(data, len, key);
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

namespace {

// The offset of the first byte c in data from from up to to, or to.
size_t first_of(const char *data, size_t from, size_t to, char c) {
  const void *at = from < to ? std::memchr(data + from, c, to - from) : nullptr;
  return at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - data) : to;
}

}  // namespace

int printcap_value(const char *data, size_t len, long start, const char *lname, char *out, unsigned cap) {
  if (cap > 0) out[0] = '\0';
  if (start < 0 || static_cast<size_t>(start) > len || lname[0] == '\0') return kValueAbsent;
  PcReader r{data, len, static_cast<size_t>(start), true};
  size_t i = 0;
  int p = '\\';  // the byte before ch, a CR before a newline left out

  // Whether ch (read after p) is the newline that ends the entry.
  auto entry_end = [&](int ch) { return ch == '\n' && p != '\\'; };
  for (;;) {
    int ch = r.next();
    if (ch < 0 || entry_end(ch)) return kValueAbsent;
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
    // Not this capability: skip the rest of the field. Bytes that are neither ":" nor a newline
    // are passed in one step once the reader is inside a line (where no comment can start); the
    // last of them other than CR is the byte before the next.
    for (;;) {
      if (!r.bol) {
        const size_t colon = first_of(data, r.pos, len, ':');
        const size_t stop = first_of(data, r.pos, colon, '\n');
        for (size_t k = stop; k > r.pos; --k)
          if (data[k - 1] != '\r') {
            p = static_cast<unsigned char>(data[k - 1]);
            break;
          }
        r.pos = stop;
      }
      ch = r.next();
      if (ch < 0 || entry_end(ch)) return kValueAbsent;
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
      return kValueCutOff;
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
      return kValueTooLong;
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

// The file is read a window at a time (see the comment below); only the entry found is kept.
int printcap_search_fd(int fd, const char *key, size_t window, long *offset, std::string *entry) {
  // buf holds the bytes of the file from offset base on, have of them; at is a line start between
  // entries in buf, where the search goes on. Before more is read, what lies before at is dropped,
  // so buf holds a window of the file and the entry (or comment lines) being read, never the file.
  // The searches are those of printcap_find_entry, over this window: next_entry tells an entry
  // that ends inside the window (or with the file) exactly as over the whole file, and says when
  // the window ends first.
  const size_t klen = std::strlen(key);
  const bool jump = klen > 0 && std::strchr(key, '\n') == nullptr;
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
          if (eof) return kNoEntry;
          if (have + 1 >= klen) search_from = std::max(search_from, base + have + 1 - klen);
          // key's bytes start past have - klen, if anywhere; key holds no newline, so no entry that
          // ends inside the window holds them.
          pass_entries();
          if (!more()) return kUnreadable;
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
        if (!more()) return kUnreadable;
        continue;
      }
      if (!found) return kNoEntry;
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
        return kEntryFound;
      }
      at = n;
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return kUnreadable;
  }
}
