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

#define TPFEED_WIDEST __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))
// Where the bytes of a 64-byte window with the LFs lfs go: bit j of the result is set when place j
// of what the window becomes holds one of its bytes, clear when it holds a CR (each LF's CR comes
// right after it). Each half of the window is spread out to two bits a byte, the second set for a
// LF, and the bytes' bits gathered from the places kept; the halves' results are joined.
constexpr uint64_t kEven = 0x5555555555555555;
TPFEED_WIDEST inline uint64_t half_places(uint64_t half_lfs) {
  return _pext_u64(kEven, kEven | (_pdep_u64(half_lfs, kEven) << 1));
}
TPFEED_WIDEST inline unsigned __int128 byte_places(uint64_t lfs) {
  const uint64_t low_half = lfs & 0xFFFFFFFF;
  const unsigned low_width = 32 + static_cast<unsigned>(__builtin_popcountll(low_half));
  const auto low = static_cast<unsigned __int128>(half_places(low_half));
  const auto high = static_cast<unsigned __int128>(half_places(lfs >> 32));
  return low | high << low_width;
}

// The window v (its first `len` bytes from s, its LFs lfs) with a CR after each LF, as two vectors:
// the first 64 bytes of what it becomes, and the rest. The rest's bytes are read again from s
// behind those the first vector holds, with a masked load that stays inside the window's len.
struct Expanded {
  __m512i first, rest;
};
TPFEED_WIDEST inline Expanded expand_window(const char *s, size_t len, __m512i v, unsigned __int128 places) {
  const __m512i cr = _mm512_set1_epi8('\r');
  const auto first_places = static_cast<uint64_t>(places);
  const auto in_first = static_cast<size_t>(__builtin_popcountll(first_places));
  const uint64_t rest_bytes = in_first < len ? _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(len - in_first)) : 0;
  const __m512i behind = _mm512_maskz_loadu_epi8(rest_bytes, in_first < len ? s + in_first : s);
  return {_mm512_mask_expand_epi8(cr, first_places, v),
          _mm512_mask_expand_epi8(cr, static_cast<uint64_t>(places >> 64), behind)};
}

// The widest part of copy_text, for processors with 64-byte vectors, mask registers and the byte
// expand: a window of 64 bytes a turn. One with at most one LF (most of them, in text and in random
// bytes alike) goes the same way whether it has one or not, with no branch on it that a processor
// could not foretell: its first 64 bytes expanded around the LF's CR (none without a LF), and the
// window's last byte or the CR one further on, which the next window overwrites where the window
// had no LF. One with more LFs has them put in place by the expand across two vectors. The last
// window before the piece's end or the block's (fewer than 64 bytes, or more than the block takes)
// is read and written with masks of its exact length. Takes all it can: the piece, or until the
// block is full.
TPFEED_WIDEST Copied copy_text_widest(const char *s, const char *s_end, char *d, char *d_full) {
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  while (s_end - s >= 64) {
    const __m512i v = _mm512_loadu_si512(s);
    const uint64_t lfs = _mm512_cmpeq_epi8_mask(v, lf);
    const auto room = static_cast<size_t>(d_full - d);
    if ((lfs & (lfs - 1)) == 0) {
      if (room < 65) break;
      _mm512_storeu_si512(d, _mm512_mask_expand_epi8(cr, ~(lfs << 1), v));
      d[64] = (lfs >> 63) != 0 ? '\r' : s[63];
      s += 64;
      d += 64 + (lfs != 0 ? 1 : 0);
      continue;
    }
    const auto crs = static_cast<size_t>(__builtin_popcountll(lfs));
    if (room < 64 + crs) break;  // the block does not take the whole window
    const Expanded out = expand_window(s, 64, v, byte_places(lfs));
    _mm512_storeu_si512(d, out.first);
    // The rest holds crs bytes; a whole store where the block has room for it.
    if (room >= 128)
      _mm512_storeu_si512(d + 64, out.rest);
    else
      _mm512_mask_storeu_epi8(d + 64, _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(crs)), out.rest);
    s += 64;
    d += 64 + crs;
  }
  if (s >= s_end || d >= d_full) return {s, d};
  // The last window: len bytes of the piece, of which the block takes those whose place in it is
  // below room (byte i's place is i and the LFs before it), and the CR of each LF it takes, also
  // where that fills it.
  const auto len = std::min(static_cast<size_t>(s_end - s), size_t{64});
  const auto room = static_cast<size_t>(d_full - d);
  const uint64_t in_piece = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(len));
  const __m512i v = _mm512_maskz_loadu_epi8(in_piece, s);
  const uint64_t lfs = _mm512_mask_cmpeq_epi8_mask(in_piece, v, lf);
  const unsigned __int128 places = byte_places(lfs);
  size_t taken = len;
  if (room < 128) {
    const unsigned __int128 below_room = (static_cast<unsigned __int128>(1) << room) - 1;
    const unsigned __int128 placed = places & below_room;
    const size_t placed_bytes = static_cast<size_t>(__builtin_popcountll(static_cast<uint64_t>(placed))) +
                                static_cast<size_t>(__builtin_popcountll(static_cast<uint64_t>(placed >> 64)));
    taken = std::min(taken, placed_bytes);
  }
  const size_t made = taken + static_cast<size_t>(__builtin_popcountll(_bzhi_u64(lfs, static_cast<unsigned>(taken))));
  const Expanded out = expand_window(s, len, v, places);
  _mm512_mask_storeu_epi8(d, _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(std::min(made, size_t{64}))), out.first);
  if (made > 64) _mm512_mask_storeu_epi8(d + 64, _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(made - 64)), out.rest);
  return {s + taken, d + made};
}
#undef TPFEED_WIDEST

// Chosen once, at start (the processor's features are read first: this may run before the
// runtime's own constructors); tests may choose another the processor has.
bool has_form(TextCopyForm form) {
  __builtin_cpu_init();
  switch (form) {
    case TextCopyForm::kPlain:
      return true;
    case TextCopyForm::kWide:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case TextCopyForm::kWidest:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("popcnt");
  }
  return false;
}
TextCopyForm best_form() {
  for (TextCopyForm form : {TextCopyForm::kWidest, TextCopyForm::kWide})
    if (has_form(form)) return form;
  return TextCopyForm::kPlain;
}
TextCopyForm form_in_use = best_form();
#else
bool has_form(TextCopyForm form) { return form == TextCopyForm::kPlain; }
TextCopyForm form_in_use = TextCopyForm::kPlain;
#endif

}  // namespace

bool use_text_copy_form(TextCopyForm form) {
  if (!has_form(form)) return false;
  form_in_use = form;
  return true;
}

size_t copy_text(const char *src, size_t avail, char *buf, int *n, int full) {
  const char *s = src;
  const char *const s_end = src + avail;
  char *d = buf + *n;
  char *const d_full = buf + full;
#if defined(__x86_64__)
  if (form_in_use != TextCopyForm::kPlain) {
    const Copied copied = form_in_use == TextCopyForm::kWidest ? copy_text_widest(s, s_end, d, d_full)
                                                               : copy_text_wide(s, s_end, d, d_full);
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
