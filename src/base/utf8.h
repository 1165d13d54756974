// UTF-8 decoding, shared by every writer that checks or escapes text (the log, JSON, the metrics
// exposition).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// One decoded sequence: its code point, or kInvalidRune, and how many bytes it takes.
struct Rune {
  int32_t value;
  size_t size;
};
inline constexpr int32_t kInvalidRune = -1;

// Decodes the sequence that starts at s[i] (i < s.size()). Bytes that do not form a valid sequence
// (a stray continuation byte, a missing one, an overlong form, a surrogate, a value above U+10FFFF,
// a sequence cut off by the end) give kInvalidRune with size 1, so the caller steps over one byte.
inline Rune DecodeRune(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {kInvalidRune, 1};
  int32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {kInvalidRune, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return {kInvalidRune, 1};
  return {r, n};
}

}  // namespace base
