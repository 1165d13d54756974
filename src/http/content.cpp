// The content server: Last-Modified, conditional requests, byte ranges and content types for a
// seekable body.
#include <algorithm>
#include <charconv>
#include <random>

#include "base/time.h"
#include "http/ascii.h"
#include "http/http.h"

namespace http {
namespace {

enum class Cond { none, isTrue, isFalse };

struct Range {
  int64_t start = 0, length = 0;
  std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

const char* const kInvalidRange = "invalid range";
const char* const kNoOverlap = "invalid range: failed to overlap";

bool isGetOrHead(const Request& r) {
  std::string_view m = r.method;
  return m == "GET" || m == "HEAD";
}

// The modification time counts when it is neither absent nor the epoch.
bool hasTime(const std::optional<int64_t>& mod) { return mod && *mod != 0 && *mod != base::Time::kZeroUnix; }

// Entity tags: with no tag on the resource only "*" can match, so the strong and the weak
// comparison (RFC 9110 section 8.8.3.2) agree.
Cond etagListMatches(std::string_view list) {
  list = ascii::TrimSpace(list);
  if (list.empty()) return Cond::none;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == ',' || list[i] == '\t')) i++;
    if (i >= list.size()) break;
    if (list[i] == '*') return Cond::isTrue;
    // Skip one tag.
    if (list.substr(i, 2) == "W/") i += 2;
    if (i < list.size() && list[i] == '"') {
      size_t e = list.find('"', i + 1);
      if (e == std::string_view::npos) break;
      i = e + 1;
    } else {
      break;
    }
  }
  return Cond::isFalse;
}

// RFC 9110 section 13.1.1: the condition holds only when a listed tag matches; a field that lists
// none fails it.
Cond checkIfMatch(const Request& r) {
  if (!r.header.Has("If-Match")) return Cond::none;
  auto c = etagListMatches(r.header.Get("If-Match"));
  return c == Cond::none ? Cond::isFalse : c;
}

// Section 13.1.4: ignored when the date is not a valid HTTP date or the body has no modification time.
Cond checkIfUnmodifiedSince(const Request& r, const std::optional<int64_t>& mod) {
  auto ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || !hasTime(mod)) return Cond::none;
  auto t = base::ParseHTTPDate(ius);
  if (!t) return Cond::none;
  return *mod <= *t ? Cond::isTrue : Cond::isFalse;
}

// Section 13.1.2: weak comparison; a matching tag makes the condition false.
Cond checkIfNoneMatch(const Request& r) {
  if (!r.header.Has("If-None-Match")) return Cond::none;
  auto c = etagListMatches(r.header.Get("If-None-Match"));
  if (c == Cond::none) return Cond::none;
  return c == Cond::isTrue ? Cond::isFalse : Cond::isTrue;
}

// Section 13.1.3: only for GET and HEAD, and ignored for a date that is not valid; dates compare
// at the one-second resolution of Last-Modified.
Cond checkIfModifiedSince(const Request& r, const std::optional<int64_t>& mod) {
  if (!isGetOrHead(r)) return Cond::none;
  auto ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || !hasTime(mod)) return Cond::none;
  auto t = base::ParseHTTPDate(ims);
  if (!t) return Cond::none;
  return *mod <= *t ? Cond::isFalse : Cond::isTrue;
}

// Section 13.1.5: an entity tag never matches (the body has none); a date must equal the
// modification time exactly, as only an exact Last-Modified counts as a strong validator.
Cond checkIfRange(const Request& r, const std::optional<int64_t>& mod) {
  if (!isGetOrHead(r)) return Cond::none;
  auto ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::none;
  if (ir[0] == '"' || ir.substr(0, 2) == "W/") return Cond::isFalse;  // no entity tag to compare with
  if (!hasTime(mod)) return Cond::isFalse;
  auto t = base::ParseHTTPDate(ir);
  return t && *t == *mod ? Cond::isTrue : Cond::isFalse;
}

// Section 15.4.5: a 304 carries no content and no content metadata; Last-Modified is kept only
// without an ETag, where it helps a cache update its copy.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// A 412 has no content, so none of the body's coding either.
void writePreconditionFailed(ResponseWriter& w) {
  w.header().Del("Content-Encoding");
  w.WriteHeader(412);
}

// Evaluates the preconditions in the order of RFC 9110 section 13.2.2: If-Match, or else
// If-Unmodified-Since (412 when false); If-None-Match (304 for GET and HEAD, 412 otherwise), or else
// If-Modified-Since (304); then If-Range. Returns true when a reply was written. rangeHeader is
// cleared when If-Range says the ranges no longer apply (section 13.1.5: the whole body is sent).
bool checkPreconditions(ResponseWriter& w, const Request& r, const std::optional<int64_t>& mod,
                        std::string& rangeHeader) {
  Cond ch = checkIfMatch(r);
  if (ch == Cond::none) ch = checkIfUnmodifiedSince(r, mod);
  if (ch == Cond::isFalse) {
    writePreconditionFailed(w);
    return true;
  }
  switch (checkIfNoneMatch(r)) {
    case Cond::isFalse:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        writePreconditionFailed(w);
      }
      return true;
    case Cond::none:
      if (checkIfModifiedSince(r, mod) == Cond::isFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::isTrue: break;
  }
  // Section 14.2: a Range is ignored for methods other than GET and HEAD.
  if (isGetOrHead(r)) rangeHeader = std::string(r.header.Get("Range"));
  if (!rangeHeader.empty() && checkIfRange(r, mod) == Cond::isFalse) rangeHeader.clear();
  return false;
}

bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Parses a Range header against a body of the given size. err is empty, kInvalidRange or kNoOverlap.
// A unit other than "bytes" (in any case) gives no ranges and no error: section 14.2 has it ignored.
std::vector<Range> parseRange(std::string_view s, int64_t size, const char*& err) {
  err = nullptr;
  std::vector<Range> ranges;
  if (s.empty()) return ranges;
  size_t eq = s.find('=');
  std::string_view unit = s.substr(0, eq);
  if (eq == std::string_view::npos || unit.empty() || !std::all_of(unit.begin(), unit.end(), ascii::kToken)) {
    err = kInvalidRange;
    return {};
  }
  if (!ascii::EqualFold(unit, "bytes")) return ranges;
  bool noOverlap = false;
  s.remove_prefix(eq + 1);
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view ra = ascii::TrimSpace(s.substr(i, j - i));
    i = j + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) {
      err = kInvalidRange;
      return {};
    }
    std::string_view start = ascii::TrimSpace(ra.substr(0, dash)), end = ascii::TrimSpace(ra.substr(dash + 1));
    Range r;
    if (start.empty()) {
      int64_t n;
      if (end.empty() || end[0] == '-' || !parseInt(end, n) || n < 0) {
        err = kInvalidRange;
        return {};
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t a;
      if (!parseInt(start, a) || a < 0) {
        err = kInvalidRange;
        return {};
      }
      if (a >= size) {
        noOverlap = true;
        continue;
      }
      r.start = a;
      if (end.empty()) {
        r.length = size - a;
      } else {
        int64_t b;
        if (!parseInt(end, b) || a > b) {
          err = kInvalidRange;
          return {};
        }
        if (b >= size) b = size - 1;
        r.length = b - a + 1;
      }
    }
    ranges.push_back(r);
  }
  if (noOverlap && ranges.empty()) err = kNoOverlap;
  return ranges;
}

// More parts than this after coalescing get the whole body: it is cheaper than the multipart answer.
constexpr size_t kMaxRangeParts = 64;

// Merges ranges that overlap or touch (RFC 9110 section 14.2 lets a server coalesce them), so that
// repeated parts cannot make the answer larger than the body. The parts keep the order of the
// request (section 15.3.7.2), a merged one in the place of the first of its ranges there.
std::vector<Range> coalesce(std::vector<Range> ranges) {
  if (ranges.size() < 2) return ranges;
  std::vector<size_t> byStart(ranges.size());
  for (size_t i = 0; i < byStart.size(); i++) byStart[i] = i;
  std::stable_sort(byStart.begin(), byStart.end(),
                   [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  struct Part {
    Range range;
    size_t first;  // where the first of its ranges is in the request
  };
  std::vector<Part> parts{{ranges[byStart[0]], byStart[0]}};
  for (size_t k = 1; k < byStart.size(); k++) {
    Part& last = parts.back();
    const Range& r = ranges[byStart[k]];
    if (r.start <= last.range.start + last.range.length) {
      last.range.length = std::max(last.range.length, r.start + r.length - last.range.start);
      last.first = std::min(last.first, byStart[k]);
    } else {
      parts.push_back({r, byStart[k]});
    }
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.first < b.first; });
  std::vector<Range> out;
  for (const Part& p : parts) out.push_back(p.range);
  return out;
}

// Copies n bytes of the body to the response.
void copyN(ResponseWriter& w, ReadSeeker& content, int64_t n) {
  std::string buf(std::min<int64_t>(n, 64 * 1024), '\0');
  while (n > 0) {
    auto want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    auto [got, err] = content.Read(std::span<char>(buf.data(), want));
    if (got > 0) {
      if (w.Write(std::string_view(buf.data(), static_cast<size_t>(got)))) return;
      n -= got;
    }
    if (err || got <= 0) return;
  }
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; i++) b += hex[rng() & 15];
  return b;
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<int64_t> modUnix,
                  ReadSeeker& content) {
  if (hasTime(modUnix)) w.header().Set("Last-Modified", base::FormatHTTPDate(*modUnix));
  std::string rangeHeader;
  if (checkPreconditions(w, r, modUnix, rangeHeader)) return;

  std::string ctype(w.header().Get("Content-Type"));
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      char buf[512];
      auto [n, err] = content.Read(std::span<char>(buf, sizeof buf));
      ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
      if (content.Seek(0, 0).second) {
        Error(w, "seeker can't seek", 500);
        return;
      }
    }
    w.header().Set("Content-Type", ctype);
  }

  auto [size, endErr] = content.Seek(0, 2);
  if (endErr || content.Seek(0, 0).second) {
    Error(w, "seeker can't seek", 500);
    return;
  }
  if (size < 0) {
    Error(w, "negative content size computed", 500);
    return;
  }

  const char* rangeErr = nullptr;
  auto ranges = parseRange(rangeHeader, size, rangeErr);
  if (rangeErr == kNoOverlap && size == 0) {
    ranges.clear();
    rangeErr = nullptr;
  }
  if (rangeErr) {
    if (rangeErr == kNoOverlap) w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    Error(w, rangeErr, 416);
    return;
  }
  int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  if (total > size) ranges.clear();  // asking for more than the whole: serve the whole
  ranges = coalesce(std::move(ranges));
  if (ranges.size() > kMaxRangeParts) ranges.clear();

  int status = 200;
  int64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeaders;
  if (ranges.size() == 1) {
    const auto& ra = ranges[0];
    if (content.Seek(ra.start, 0).second) {
      Error(w, "seeker can't seek", 416);
      return;
    }
    sendSize = ra.length;
    status = 206;
    w.header().Set("Content-Range", ra.contentRange(size));
  } else if (ranges.size() > 1) {
    boundary = randomBoundary();
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
      std::string h = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) +
                      "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<int64_t>(h.size()) + ranges[i].length;
      partHeaders.push_back(std::move(h));
    }
    sendSize += static_cast<int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    status = 206;
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  // The body is sent as given, so its length holds also when it is a compressed form.
  w.header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  if (std::string_view(r.method) == "HEAD") return;

  if (partHeaders.empty()) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    auto region = content.FileRegion();
    if (region && sendSize > 0) {
      int64_t off = region->offset + start;
      if (w.SendFile(region->fd, off, sendSize, region->file ? region->file + off : nullptr)) return;
    }
    copyN(w, content, sendSize);
    return;
  }
  for (size_t i = 0; i < ranges.size(); i++) {
    if (w.Write(partHeaders[i])) return;
    if (content.Seek(ranges[i].start, 0).second) return;
    copyN(w, content, ranges[i].length);
  }
  // The closing boundary is the last write: a failure leaves nothing to undo.
  static_cast<void>(w.Write("\r\n--" + boundary + "--\r\n"));
}

}  // namespace http
