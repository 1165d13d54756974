// The escapes of text put into HTML and into URLs, shared by every page and address the server
// writes (the redirect page, the API home page, the profiling index, the OpenAPI paths, the
// documentation app's address).
#pragma once

#include <string>
#include <string_view>

namespace base {

// s as HTML text or a quoted attribute value: the five markup characters as references, and a NUL
// byte, which HTML refuses, as U+FFFD.
inline std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// s with every byte for which keep(byte) is false written as "%XX" (upper-case hexadecimal).
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace base
