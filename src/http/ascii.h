// The ASCII of HTTP's text, in one place: letter case, the byte classes of tokens, field values
// and host names, white space, and the scans that pass plain bytes eight at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// a equals b but for the case of ASCII letters; any other byte only equals itself.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// s without the spaces and tabs at either end (a field's optional white space).
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A class of bytes, looked up by the byte.
class ByteSet {
 public:
  // The bytes of extra, and the ASCII letters and digits when alnum.
  constexpr ByteSet(std::string_view extra, bool alnum) {
    for (int c = 0; c < 256; c++)
      in_[c] = alnum && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    for (char c : extra) in_[static_cast<unsigned char>(c)] = true;
  }
  // The bytes from low to high.
  constexpr ByteSet(unsigned char low, unsigned char high, std::string_view extra) : ByteSet(extra, false) {
    for (int c = low; c <= high; c++) in_[c] = true;
  }
  constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> in_{};
};

// A token (a method, a field name).
inline constexpr ByteSet kToken("!#$%&'*+-.^_`|~", true);
// Visible ASCII (a request target).
inline constexpr ByteSet kVisible(0x21, 0x7E, "");
// A plain field value: visible ASCII, space and tab.
inline constexpr ByteSet kFieldValue(0x20, 0x7E, "\t");
// A host name in the Host field.
inline constexpr ByteSet kHostName("-._~%!$&'()*+,;=", true);
// An IP literal within brackets: hex digits, ":" and ".".
inline constexpr ByteSet kIPLiteral("0123456789abcdefABCDEF:.", false);

// The scans eight bytes at a time read a word and test all its bytes at once: (w - low..low) & ~w
// & 0x80..80 is not zero when a byte of w is below low (low at most 0x80, exact), w & 0x80..80
// when one is from 0x80 up, and (w + 0x01..01) & 0x80..80 also when one is 0x7F (a carry between
// bytes comes only from 0xFF, which w & 0x80..80 finds itself).
inline constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
constexpr bool HasByteBelow(uint64_t w, uint64_t low) { return ((w - kOnes * low) & ~w & kHighs) != 0; }
// Whether a byte of w is outside low..0x7E: the three tests in one.
constexpr bool HasByteOutside(uint64_t w, uint64_t low) {
  return ((((w - kOnes * low) & ~w) | w | (w + kOnes)) & kHighs) != 0;
}

// The first word from p whose bytes are not all from low to 0x7E, or the last bytes before end
// when fewer than eight are left; the caller looks at the bytes from there one by one.
inline const char* SkipWords(const char* p, const char* end, uint64_t low) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (HasByteOutside(w, low)) break;
    p += 8;
  }
  return p;
}

// Whether v holds a CR or LF, a word at a time: a word with no byte below 0x0E (LF is 0x0A, CR
// 0x0D) holds neither, and the bytes of any other are looked at one by one. A value shorter than
// a word is padded with bytes of 0xFF; the last word of a longer one overlaps the one before.
inline bool HasLineBreak(std::string_view v) {
  auto word = [&](size_t at, size_t n) {
    uint64_t w = ~uint64_t{0};
    std::memcpy(&w, v.data() + at, n);
    if (!HasByteBelow(w, 0x0E)) return false;
    for (char c : v.substr(at, n))
      if (c == '\r' || c == '\n') return true;
    return false;
  };
  if (v.size() < 8) return word(0, v.size());
  for (size_t i = 0; i + 8 <= v.size(); i += 8)
    if (word(i, 8)) return true;
  return v.size() % 8 != 0 && word(v.size() - 8, 8);
}

}  // namespace http::ascii
