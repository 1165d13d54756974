#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace base {
namespace {

// The prefix is set once during start-up, before any request runs; the mutex keeps lines whole.
std::mutex logMutex;
std::string logPrefix;
bool stamped = true;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Printable in the sense of graphic characters: not a control, format, separator or private character.
bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Whether the code point ends or breaks a line, or steers a terminal: the C0 and C1 controls, DEL,
// and the line and paragraph separators.
bool controlRune(int32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029; }

// Appends a message with its control characters and invalid bytes as escapes ("\n", "\x1b",
// "\u0085", "\xff" for a byte that is not UTF-8). Messages carry text from the network (request
// paths, error texts that name them): escaped, one message is always exactly one line.
void appendEscaped(std::string& line, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r != kInvalidRune && !controlRune(r)) {
      line.append(s.data() + i, n);
    } else if (r == '\n' || r == '\r' || r == '\t') {
      line += '\\';
      line += r == '\n' ? 'n' : r == '\r' ? 'r' : 't';
    } else if (r == kInvalidRune || r < 0x80) {
      auto c = static_cast<unsigned char>(s[i]);
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    } else {
      line += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) line += kHex[(r >> sh) & 15];
    }
    i += n;
  }
}

}  // namespace

void SetLogPrefix(std::string prefix) {
  std::lock_guard lock(logMutex);
  logPrefix = std::move(prefix);
  stamped = false;
}

void Log(std::string_view message) {
  std::string line;
  {
    std::lock_guard lock(logMutex);
    line = stamped ? stamp() : logPrefix;
  }
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  appendEscaped(line, message);
  line.push_back('\n');
  std::lock_guard lock(logMutex);
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string CaptureStderr(const std::function<void()>& fn) {
  std::lock_guard lock(logMutex);
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  int saved = tmp ? ::dup(2) : -1;
  if (saved < 0 || ::dup2(::fileno(tmp), 2) < 0) {
    if (saved >= 0) ::close(saved);
    if (tmp) std::fclose(tmp);
    fn();
    return {};
  }
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace base
