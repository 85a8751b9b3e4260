#include "driver/text_copy.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

#if defined(__x86_64__)
#define TPFEED_WIDE __attribute__((target("avx2,popcnt")))
TPFEED_WIDE inline __m256i load32(const char *at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)); }
// The first kVectors (1 or 2) of w, stored at to.
template <int kVectors>
TPFEED_WIDE inline void store_window(char *to, const __m256i (&w)[2]) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), w[0]);
  if constexpr (kVectors == 2) _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 32), w[1]);
}

// One window of the wide copy: kVectors (1 or 2) vectors of 32 bytes, v, read from s, copied to d.
// A window without a LF goes whole. In one with LFs the window goes whole, then at each LF its CR
// and the window's rest once more one byte further on: each store may write up to a window past
// the part it is meant for, and the next store puts the right bytes there. left is what both sides
// still hold at least (the bytes left in the piece read and the room before the block is full; a
// CR takes room from the block alone, so counting it off both keeps it a lower bound): a window is
// taken only when its reads stay inside the piece and its stores inside the block (one without a
// LF always is: left is at least a window on entry). Advances s, d and left past the window and
// says whether it held a LF, or leaves them when it cannot be taken.
enum class Window { kLeft, kWithoutLfs, kWithLfs };
template <int kVectors>
TPFEED_WIDE inline Window copy_window(const char *&s, char *&d, size_t &left, const __m256i (&v)[2]) {
  constexpr size_t kWidth = size_t{32} * kVectors;
  const __m256i lf = _mm256_set1_epi8('\n');
  uint64_t lfs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[0], lf)));
  if constexpr (kVectors == 2)
    lfs |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[1], lf)))} << 32;
  if (lfs == 0) {
    store_window<kVectors>(d, v);
    s += kWidth;
    d += kWidth;
    left -= kWidth;
    return Window::kWithoutLfs;
  }
  // The last store starts behind the last LF and its CR and writes a whole window: at most three
  // windows on, which most windows have room for, so they need not count.
  if (left < 3 * kWidth) {
    const size_t crs = static_cast<size_t>(__builtin_popcountll(lfs));
    const size_t last_from = 64 - static_cast<size_t>(__builtin_clzll(lfs));
    if (left < last_from + crs + kWidth) return Window::kLeft;
  }
  store_window<kVectors>(d, v);
  char *shifted = d;  // byte i of the window goes to shifted[i]: d, one further for each CR so far
  do {
    const size_t lf_at = static_cast<size_t>(__builtin_ctzll(lfs));
    shifted[lf_at + 1] = '\r';
    ++shifted;
    __m256i rest[2];
    rest[0] = load32(s + lf_at + 1);
    if constexpr (kVectors == 2) rest[1] = load32(s + lf_at + 33);
    store_window<kVectors>(shifted + lf_at + 1, rest);
    lfs &= lfs - 1;
  } while (lfs != 0);
  s += kWidth;
  left -= static_cast<size_t>(shifted - d) + kWidth;
  d = shifted + kWidth;
  return Window::kWithLfs;
}

// The last 32 bytes at s before the block is full (its end at d_full), or before left has fallen
// below what copy_window needs: made aside, then taken as far as the block takes them byte by byte
// (while it holds fewer than d_full - d bytes; a LF taken brings its CR even where that fills it).
// s must have 32 bytes.
TPFEED_WIDE inline void copy_last_window(const char *&s, char *&d, char *d_full) {
  const __m256i lf = _mm256_set1_epi8('\n');
  // The window is copied from a copy of its own: copy_window reads a window past it.
  alignas(32) char window[64];
  const __m256i v[2] = {load32(s), lf};
  store_window<2>(window, v);
  char made[96];  // the window, a CR for each of its LFs, and the overlong store
  const char *from = window;
  char *to = made;
  size_t room = sizeof made;
  copy_window<1>(from, to, room, v);  // always taken: made has room for the most it can write
  const size_t room_left = static_cast<size_t>(d_full - d);
  size_t taken = 32;
  size_t crs = static_cast<size_t>(to - made) - 32;
  if (32 + crs > room_left) {
    // Byte i of the window goes to i + (the LFs before it); the block takes those that land below
    // room_left, and the CR of the last LF it takes.
    crs = 0;
    size_t after_last_lf = 0;
    for (auto lfs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[0], lf))); lfs != 0;
         lfs &= lfs - 1) {
      const size_t lf_at = static_cast<size_t>(__builtin_ctz(lfs));
      if (lf_at + crs >= room_left) break;
      ++crs;
      after_last_lf = lf_at + 1;
    }
    taken = std::max(room_left - crs, after_last_lf);
  }
  std::memcpy(d, made, taken + crs);
  s += taken;
  d += taken + crs;
}

// The wide part of copy_text, for processors with 32-byte vectors: 128 bytes a turn while they hold
// no LF, with one test of the bound per turn; a stretch with LFs in windows of 64 bytes, and the
// last bytes before the block is full in windows of 32, the last of them made aside. Leaves s and d
// where the byte-wise rest goes on (the last bytes of the piece, fewer than 32) in the result.
struct Copied {
  const char *s;
  char *d;
};
TPFEED_WIDE Copied copy_text_wide(const char *s, const char *s_end, char *d, char *d_full) {
  const __m256i lf = _mm256_set1_epi8('\n');
  size_t left = std::min(static_cast<size_t>(s_end - s), static_cast<size_t>(d_full - d));
  while (left >= 64) {
    const __m256i window[2] = {load32(s), load32(s + 32)};
    const Window took = copy_window<2>(s, d, left, window);
    if (took == Window::kLeft) break;
    if (took == Window::kWithLfs) continue;  // the next window likely holds one too
    // A window without a LF: the text goes on without them for a while, 128 bytes a turn.
    while (left >= 128) {
      const __m256i v0 = load32(s), v1 = load32(s + 32), v2 = load32(s + 64), v3 = load32(s + 96);
      const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v0, lf), _mm256_cmpeq_epi8(v1, lf)),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(v2, lf), _mm256_cmpeq_epi8(v3, lf)));
      if (!_mm256_testz_si256(any, any)) break;
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v0);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 32), v1);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 64), v2);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 96), v3);
      s += 128;
      d += 128;
      left -= 128;
    }
  }
  for (;;) {
    if (left >= 32) {
      const __m256i next[2] = {load32(s), lf};
      if (copy_window<1>(s, d, left, next) != Window::kLeft) continue;
    }
    if (d >= d_full || s_end - s < 32) break;  // the block is full, or the rest goes byte-wise
    copy_last_window(s, d, d_full);
    if (d >= d_full) break;  // (one past it when a LF took the last place)
    left = std::min(static_cast<size_t>(s_end - s), static_cast<size_t>(d_full - d));
  }
  return {s, d};
}
#undef TPFEED_WIDE
// Asked once, at start (the processor's features are read first: this may run before the
// runtime's own constructors).
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"));
#endif

}  // namespace

size_t copy_text(const char *src, size_t avail, char *buf, int *n, int full) {
  const char *s = src;
  const char *const s_end = src + avail;
  char *d = buf + *n;
  char *const d_full = buf + full;
#if defined(__x86_64__)
  if (kWide) {
    const Copied copied = copy_text_wide(s, s_end, d, d_full);
    s = copied.s;
    d = copied.d;
  }
#endif
  // The rest (the last bytes of the piece read, fewer than the wide part takes; all of it without
  // the wide part): a run to the next LF or to the block's end at a time.
  while (d < d_full && s < s_end) {
    size_t take = std::min(static_cast<size_t>(s_end - s), static_cast<size_t>(d_full - d));
    const char *nl = static_cast<const char *>(std::memchr(s, '\n', take));
    if (nl != nullptr) take = static_cast<size_t>(nl - s) + 1;
    std::memcpy(d, s, take);
    d += take;
    s += take;
    if (nl != nullptr) *d++ = '\r';
  }
  *n = static_cast<int>(d - buf);
  return static_cast<size_t>(s - src);
}
