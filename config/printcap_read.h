// The printcap's pure reading, over bytes held in memory or a file read a window at a time: where
// an entry starts and ends, the search for the entry holding a field, a capability's value, and the
// fields of an entry. It owns no state and relies on nothing but the C library: no log, no exit.
// Entries are in the classic form (every line but the last ends with a backslash); comment lines
// start with "#".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// No printcap is larger than this; anything larger (a device such as /dev/zero) is not one.
inline constexpr off_t kLargestPrintcap = off_t{256} << 20;
// What a capability's value read gives when it gives no length.
enum PrintcapValue : int {
  kValueAbsent = -1,   // the entry has no such capability
  kValueTooLong = -2,  // the value does not fit the caller's buffer
  kValueCutOff = -3,   // the data ends inside the value
};
// What the search of a printcap file gives.
enum PrintcapSearch : int {
  kEntryFound = 0,
  kNoEntry = -1,     // no entry holds the key
  kUnreadable = -2,  // the file cannot be read (errno says why)
};

// The searches of the lookup over a printcap held in memory (data, len bytes), with no other state.
// The offset of the line where the entry with a field equal to key starts, or -1.
long printcap_find_entry(const char *data, size_t len, const char *key);
// Copies the value of capability lname (the whole name, as "tpfd_p=") of the entry at offset start
// into out (cap bytes): the value's length, or a PrintcapValue (out empty for kValueCutOff). A "tpfd_n=" value that
// begins with "[" keeps the ":" before its "]" (an IPv6 address).
int printcap_value(const char *data, size_t len, long start, const char *lname, char *out, unsigned cap);
// The next entry at or after offset at, which starts a line between entries: its first line's
// start and the offset of the newline that ends it (len when the data ends first); false when only
// comment and blank lines are left. The lookup walks the entries this way.
bool printcap_next_entry(const char *data, size_t len, size_t at, size_t *start, size_t *end);
// Calls each with the offset and the text of every field of the entry at start, in order: the text
// between two ":", from the entry's start to its first ":", and after its last ":" up to its end
// (comment lines left out, as the lookup leaves them out; CR bytes kept).
void printcap_fields(const char *data, size_t len, long start,
                     const std::function<void(size_t offset, const std::string &field)> &each);
// The search of printcap_find_entry over the file open on fd, read window bytes at a time: the
// memory it takes is a window and the entry being read, whatever the file's size. A
// PrintcapSearch: kEntryFound with the entry's offset in *offset and its bytes (up to its ending
// newline) in *entry.
int printcap_search_fd(int fd, const char *key, size_t window, long *offset, std::string *entry);
