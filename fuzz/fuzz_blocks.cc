// Fuzz target: the block readers of the transfer (get_line for plain mode, getline_or_trigger for
// trigger mode), in text and binary mode, over any stream held in memory. Every block of the whole
// stream is compared with a reader that takes one byte at a time, written here from the block
// rules: a LF in text becomes LF CR, the end byte closes the last block unless it is already there,
// a trigger byte ends its block and is not sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/job_state.h"
#include "driver/transfer.h"
#include "fuzz/check.h"

namespace {

struct Block {
  int r;
  std::string bytes;
  int nap;
  bool operator==(const Block &o) const { return r == o.r && bytes == o.bytes && nap == o.nap; }
};

struct Model {
  const std::string &in;
  size_t at = 0;
  int get() { return at < in.size() ? static_cast<unsigned char>(in[at++]) : -1; }
};

// Plain mode: a block is full at size-1 bytes (binary) or at size-2 or more (text, where LF CR
// may take the last two places); a short block is the end of the stream, closed by the end byte.
Block model_plain(Model &m, int size, bool binary) {
  Block b{0, "", 0};
  if (size < 3) return b;
  const int full = binary ? size - 1 : size - 2;
  while (static_cast<int>(b.bytes.size()) < full) {
    int c = m.get();
    if (c < 0) {
      const char eoj = binary ? '\x04' : '\x0c';
      if (!b.bytes.empty() && b.bytes.back() != eoj) b.bytes += eoj;
      b.r = static_cast<int>(b.bytes.size());
      return b;
    }
    b.bytes += static_cast<char>(c);
    if (!binary && c == '\n') b.bytes += '\r';
  }
  b.r = static_cast<int>(b.bytes.size());
  return b;
}

// Trigger mode: no end byte; a trigger ends the block with -(n + 1); the delay trigger counts in
// text only.
Block model_trigger(Model &m, int size, bool binary, int poll_byte, int delay_byte) {
  Block b{0, "", 0};
  if (size < 2) return b;
  const int room = binary ? size : size - 1;
  while (static_cast<int>(b.bytes.size()) < room) {
    int c = m.get();
    if (c < 0) break;
    if (c == poll_byte || (!binary && c == delay_byte)) {
      b.nap = c == poll_byte ? 0 : 1;
      b.r = -static_cast<int>(b.bytes.size()) - 1;
      return b;
    }
    b.bytes += static_cast<char>(c);
    if (!binary && c == '\n') b.bytes += '\r';
  }
  b.r = static_cast<int>(b.bytes.size());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool binary = in.ConsumeBool();
  const bool triggers = in.ConsumeBool();
  // Mostly the transfer's own block size, sometimes a small one so that blocks end often.
  const int bsize = in.ConsumeBool() ? 1024 : in.ConsumeIntegralInRange(0, 40);
  int poll_byte = -1, delay_byte = -1;
  if (in.ConsumeBool()) poll_byte = in.ConsumeIntegral<uint8_t>();
  if (in.ConsumeBool()) delay_byte = in.ConsumeIntegral<uint8_t>();
  if (poll_byte == 0) poll_byte = -1;  // a setting is a C string: a NUL first byte is no trigger
  if (delay_byte == 0) delay_byte = -1;
  std::vector<std::string> words = {"p", "job1"};
  if (binary) words.emplace_back("-text");
  if (poll_byte >= 0) words.push_back("pt=" + std::string(1, static_cast<char>(poll_byte)));
  if (delay_byte >= 0) words.push_back("dd=" + std::string(1, static_cast<char>(delay_byte)));
  start_job_state(words);
  std::string stream = in.ConsumeRemainingBytesAsString();

  FILE *f = fmemopen(stream.data(), stream.size(), "r");
  if (f == nullptr) std::abort();
  Model m{stream};
  std::vector<char> buf(static_cast<size_t>(bsize) + 8, '\x55');
  for (int blocks = 0;; ++blocks) {
    check(blocks <= static_cast<int>(stream.size()) + 2, "the reader ends");
    Block want = triggers ? model_trigger(m, bsize, binary, poll_byte, poll_byte == delay_byte ? -1 : delay_byte)
                          : model_plain(m, bsize, binary);
    int r = triggers ? getline_or_trigger(buf.data(), bsize, f) : get_line(buf.data(), bsize, f);
    int n = r >= 0 ? r : -r - 1;
    check(n <= bsize, "a block fits its buffer");
    Block got{r, std::string(buf.data(), static_cast<size_t>(n)), triggers && take_delay_pause() ? 1 : 0};
    check(got == want, "the block a byte-at-a-time reader makes");
    if (r == 0) break;
    if (!triggers && r < bsize - 2) {
      // A short block is the last: the next read gives nothing.
      check(get_line(buf.data(), bsize, f) == 0, "nothing after the last block");
      break;
    }
  }
  std::fclose(f);
  return 0;
}
