/*
 * Picks a handler for a request by its path and redirects to the canonical form of a path where
 * one exists. Registration fills an exact table and, for patterns ending in a slash, a list of
 * subtrees as well; ServeHTTP consults the table first and the list last. Paths are compared as
 * they stand in the request, so decoding with PathUnescape is not part of the lookup. StripPrefix
 * wraps a handler so that it sees a shorter path for the length of one call.
 */
#include <algorithm>

#include "base/escape.h"
#include "http/http.h"

namespace http {
namespace {

bool shouldEscapePath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return false;
    default: return true;
  }
}

std::string escapePath(std::string_view p) {
  // The predicate names the bytes to keep, hence the negation. A '?' or '%' in the path is
  // encoded, as "%3F" or "%25", so it can't start a query or read as an escape in the Location.
  return base::PercentEncode(p, [](unsigned char c) { return !shouldEscapePath(c); });
}

// The query as a URL holds it: controls, space, quotes, angle brackets and the bytes from 0x7F up
// percent-encoded, the rest (its own escapes too) as sent.
std::string escapeQuery(std::string_view q) {
  return base::PercentEncode(
      q, [](unsigned char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '<' && c != '>'; });
}

// A permanent redirect to a local path, keeping the query, with a short HTML body for GET and HEAD.
void redirect(ResponseWriter& w, Request& r, std::string_view path) {
  std::string location = escapePath(path);
  if (!r.rawQuery.empty()) location += "?" + escapeQuery(r.rawQuery);
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // The link is the whole body; should the write fail, the listener closes the connection.
  if (r.method == "GET")
    static_cast<void>(w.Write("<a href=\"" + base::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n"));
}

}  // namespace

namespace {

// A rooted path without empty, "." or ".." segments, which CleanPath leaves as it is.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i + 1);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i + 1, j - i - 1);
    // An empty segment passes only at the very end, where it stands for a trailing slash: "/a/" is
    // clean, "/a//b" is not.
    if ((seg.empty() && j != p.size()) || seg == "." || seg == "..") return false;
    i = j;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that i = j + 1 steps past the end after the last segment.
  // "/a/../b//c/" pushes a, drops it at "..", then keeps b and c, giving "/b/c/"; a ".." with
  // nothing left to drop stays at the root.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// Copies the runs between escapes whole and decodes once only: "%2541" becomes "%41". On false,
// out holds whatever was decoded before the bad escape. A '+' stays a plus.
bool PathUnescape(std::string_view s, std::string& out) {
  out.clear();
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size();) {
    size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) pct = s.size();
    out.append(s.data() + i, pct - i);
    if (pct == s.size()) break;
    if (pct + 2 >= s.size()) return false;
    int hi = hexval(s[pct + 1]), lo = hexval(s[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i = pct + 3;
  }
  return true;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (!PathUnescape(s, out)) return std::nullopt;
  return out;
}

void ServeMux::Handle(std::string pattern, Handler h) {
  // Answers 413 before h runs when the body was over the limit; handlers registered through
  // HandleOversized get such requests themselves.
  HandleOversized(std::move(pattern), [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (r.bodyTooLarge) return Error(w, "413 Request Entity Too Large", 413);
    h(w, r);
  });
}

void ServeMux::HandleOversized(std::string pattern, Handler h) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_.emplace_back(pattern, h);
    // Longest first, so the first prefix match in ServeHTTP is the most specific: "/a/b/" is tried
    // before "/a/".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  exact_[std::move(pattern)] = std::move(h);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.path.empty() || r.path[0] != '/') {
    Error(w, "400 Bad Request", 400);
    return;
  }
  if (!isClean(r.path)) {
    if (std::string clean = CleanPath(r.path); clean != r.path) {
      redirect(w, r, clean);
      return;
    }
  }
  if (auto it = exact_.find(r.path); it != exact_.end()) {
    it->second(w, r);
    return;
  }
  // A subtree's root asked for without its slash.
  if (r.path.back() != '/') {
    for (const auto& sub : subtrees_) {
      const std::string& p = sub.first;
      // Subtree patterns all end in a slash, so one byte more and an equal start means only the
      // slash is missing: "/img" goes to "/img/". An exact "/img" has already been served above.
      if (p.size() == r.path.size() + 1 && p.compare(0, r.path.size(), r.path) == 0) {
        redirect(w, r, p);
        return;
      }
    }
  }
  for (const auto& [pattern, h] : subtrees_) {
    if (r.path.compare(0, pattern.size(), pattern) == 0) {
      h(w, r);
      return;
    }
  }
  NotFound(w, r);
}

Handler ServeMux::AsHandler() const {
  // The handler holds a pointer to this mux, which must outlive it.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    auto starts = [&](const std::string& p) {
      return p.size() >= prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
    };
    if (!starts(r.path)) {
      NotFound(w, r);
      return;
    }
    // The handler sees the remainder; the request gets its own path back afterwards.
    std::string path = std::move(r.path), rawPath = std::move(r.rawPath);
    // Prefix "/static" turns "/static/a.css" into "/a.css"; with "/static/" the rest is "a.css",
    // which a ServeMux as the inner handler answers with 400 for want of a leading slash.
    r.path = path.substr(prefix.size());
    // The raw path may spell the prefix with escapes and so fail to match; the stripped path then
    // stands in for it.
    r.rawPath = starts(rawPath) ? rawPath.substr(prefix.size()) : r.path;
    // A destructor does the restoring so that it also happens when h throws.
    struct Restore {
      Request& r;
      std::string& path;
      std::string& rawPath;
      ~Restore() {
        r.path = std::move(path);
        r.rawPath = std::move(rawPath);
      }
    } restore{r, path, rawPath};
    h(w, r);
  };
}

}  // namespace http
