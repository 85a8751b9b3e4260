// The text-mode copy into a block: each LF of a run of input followed by a CR, in one pass that
// converts and copies, with a wide form for processors with 32-byte vectors and a wider one for
// those with 64-byte vectors and the byte expand (the best the processor has, chosen once, at
// start). Relies on the C library alone.
#pragma once

#include <cstddef>

// The text conversion and copy in one pass: takes bytes of src[0, avail) into buf from buf[*n] on,
// each LF followed by a CR, byte by byte while the block holds fewer than `full` bytes, and returns
// how many it took (*n grows by those and their CRs). buf must have room for full + 1 bytes.
size_t copy_text(const char *src, size_t avail, char *buf, int *n, int full);

// The forms of the copy: byte-wise runs, 32-byte vectors, 64-byte vectors with the byte expand.
// They make the same blocks; use_text_copy_form lets tests run each one the processor has, and says
// whether it has it (the form in use stays when it has not).
enum class TextCopyForm { kPlain, kWide, kWidest };
bool use_text_copy_form(TextCopyForm form);
