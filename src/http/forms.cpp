#include <algorithm>

#include "http/ascii.h"
#include "http/http.h"

namespace http {
namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a space, %XX a byte.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside the view: "%41" passes with i = 0 and size 3 and gives 4 *
      // 16 + 1 = 65, "A", while "%4" stops here.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii::Lower(c);
  return out;
}

// RFC 2045 token characters.
bool isToken(char c) {
  // Bytes from 0x80 up fail on either kind of char: negative when it is signed, above 0x7F when it
  // is not.
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

size_t tokenEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isToken(s[i])) i++;
  return i;
}

}  // namespace

std::optional<Values> ParseQuery(std::string_view query) {
  Values out;
  size_t i = 0;
  // The bound includes size() because i may stand just past a final separator; the last round sets
  // i to size() + 1, which ends the loop.
  while (i <= query.size()) {
    size_t j = query.find_first_of("&;", i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    i = j + 1;
    // Empty pieces are skipped, so "a=1&&b" gives ("a", "1") and ("b", "").
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "%26" or "%3D" stays part of the data. Only
    // the first "=" divides: "a=b=c" has the value "b=c".
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Keys compare exactly, including letter case. The view points into v, so it lasts only while v is
// unchanged; a key present without a value gives an empty view, not nullopt.
std::optional<std::string_view> FirstValue(const Values& v, std::string_view key) {
  for (const auto& [k, val] : v)
    if (k == key) return std::string_view(val);
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = ascii::TrimSpace(v.substr(0, semi));
  // type "/" subtype, both tokens; a lone token is accepted as a type.
  size_t t = tokenEnd(base);
  if (t == 0) return std::nullopt;
  if (t < base.size()) {
    if (base[t] != '/') return std::nullopt;
    size_t st = tokenEnd(base.substr(t + 1));
    if (st == 0 || t + 1 + st != base.size()) return std::nullopt;
  }
  mt.type = lower(base);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!rest.empty()) {
    rest = ascii::TrimSpace(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return std::nullopt;
    rest = ascii::TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon is tolerated
    size_t k = tokenEnd(rest);
    if (k == 0 || k >= rest.size() || rest[k] != '=') return std::nullopt;
    std::string key = lower(rest.substr(0, k));
    rest = rest.substr(k + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); i++) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      size_t e = tokenEnd(rest);
      if (e == 0) return std::nullopt;
      value = std::string(rest.substr(0, e));
      rest = rest.substr(e);
    }
    if (mt.params.count(key)) return std::nullopt;  // duplicate parameter
    mt.params[key] = value;
  }
  return mt;
}

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = lower(name.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return {};
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() &&
         (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' || data[i] == '\f'))
    i++;
  std::string_view ws = data.substr(i);
  auto startsCI = [&](std::string_view sig) {
    if (ws.size() <= sig.size()) return false;
    if (!ascii::EqualFold(ws.substr(0, sig.size()), sig)) return false;
    char term = ws[sig.size()];
    return term == ' ' || term == '>';
  };
  static const char* htmlSigs[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* sig : htmlSigs)
    if (startsCI(sig)) return "text/html; charset=utf-8";
  if (ws.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace http
