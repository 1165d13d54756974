#include "http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/time.h"
#include "http/ascii.h"
#include "http/async.h"
#include "http/request_head.h"
#include "recorder.h"
#include "support.h"

namespace {

using support::MakeRequest;
using support::Recorder;

// ---- Route table ----------------------------------------------------------------------------

struct MuxCase {
  std::string target;
  int status;
  std::string body;      // handler name or error body
  std::string location;  // for redirects
};

class MuxTest : public ::testing::TestWithParam<MuxCase> {};

http::Handler named(const std::string& name) {
  return [name](http::ResponseWriter& w, http::Request& r) { EXPECT_FALSE(w.Write(name + " " + r.path)); };
}

TEST_P(MuxTest, Routes) {
  http::ServeMux mux;
  mux.Handle("/debug/pprof/", named("pprof"));
  mux.Handle("/debug/pprof/cmdline", named("cmdline"));
  mux.Handle("/info", named("info"));
  mux.Handle("/a/b/", named("ab"));
  mux.Handle("/a/", named("a"));
  const auto& c = GetParam();
  Recorder w;
  auto r = MakeRequest("GET", c.target);
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, c.status) << c.target;
  if (c.status == 301) {
    EXPECT_EQ(w.h.Get("Location"), c.location);
  } else {
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MuxTest,
    ::testing::Values(
        MuxCase{"/info", 200, "info /info", ""}, MuxCase{"/info/", 404, "404 page not found\n", ""},
        MuxCase{"/", 404, "404 page not found\n", ""}, MuxCase{"/index.html", 404, "404 page not found\n", ""},
        MuxCase{"/debug/pprof", 301, "", "/debug/pprof/"}, MuxCase{"/debug/pprof/", 200, "pprof /debug/pprof/", ""},
        MuxCase{"/debug/pprof/heap", 200, "pprof /debug/pprof/heap", ""},
        MuxCase{"/debug/pprof/cmdline", 200, "cmdline /debug/pprof/cmdline", ""},
        MuxCase{"/a/b/c", 200, "ab /a/b/c", ""}, MuxCase{"/a/bc", 200, "a /a/bc", ""}, MuxCase{"/a", 301, "", "/a/"},
        MuxCase{"/a/b", 301, "", "/a/b/"}, MuxCase{"/a/./b/x", 301, "", "/a/b/x"},
        MuxCase{"/a//b/x", 301, "", "/a/b/x"}, MuxCase{"/a/../info", 301, "", "/info"}, MuxCase{"/x/..", 301, "", "/"},
        MuxCase{"/a/%2e%2e/info", 301, "", "/info"}, MuxCase{"/a/b%20c", 200, "a /a/b c", ""},
        MuxCase{"/debug/pprof?x=1", 301, "", "/debug/pprof/?x=1"}));

// A request whose body was over the listener's limit reaches only routes registered for it.
TEST(Mux, OversizedBodiesReachOnlyRoutesThatTakeThem) {
  http::ServeMux mux;
  mux.Handle("/plain/", named("plain"));
  mux.HandleOversized("/takes/", named("takes"));
  struct {
    std::string target;
    bool tooLarge;
    int status;
    std::string body;
  } cases[] = {
      {"/plain/x", true, 413, "413 Request Entity Too Large\n"},
      {"/plain/x", false, 200, "plain /plain/x"},
      {"/takes/x", true, 200, "takes /takes/x"},
      {"/takes/x", false, 200, "takes /takes/x"},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = MakeRequest("POST", c.target);
    r.bodyTooLarge = c.tooLarge;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.target << " " << c.tooLarge;
    EXPECT_EQ(w.body, c.body) << c.target << " " << c.tooLarge;
  }
}

TEST(Mux, RedirectBodyAndEscapedLocation) {
  http::ServeMux mux;
  mux.Handle("/a b/", named("ab"));
  Recorder w;
  auto r = MakeRequest("GET", "/a%20b");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.h.Get("Location"), "/a%20b/");
  EXPECT_EQ(w.body, "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n");
}

TEST(Mux, StripPrefix) {
  std::string seen;
  auto h = http::StripPrefix("/1/example/", [&](http::ResponseWriter&, http::Request& r) { seen = r.path; });
  Recorder w;
  auto r = MakeRequest("GET", "/1/example/echo");
  h(w, r);
  EXPECT_EQ(seen, "echo");
  EXPECT_EQ(r.path, "/1/example/echo");  // restored for the caller
  Recorder w2;
  auto r2 = MakeRequest("GET", "/2/x");
  h(w2, r2);
  EXPECT_EQ(w2.status, 404);
}

TEST(Paths, Clean) {
  struct C {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},          {"/", "/"},           {"a", "/a"},          {"/a/", "/a/"},
               {"//a//b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/..", "/a"},
               {"/..", "/"},       {"/a/b/../", "/a/"},  {"/a//", "/a/"},      {"/.a/..b/c.", "/.a/..b/c."},
               {"/a/b/", "/a/b/"}, {"/.", "/"}};
  for (const auto& c : cases) EXPECT_EQ(http::CleanPath(c.in), c.out) << c.in;
}

TEST(Paths, Unescape) {
  EXPECT_EQ(http::PathUnescape("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(http::PathUnescape("/a+b"), "/a+b");
  EXPECT_FALSE(http::PathUnescape("/a%2"));
  EXPECT_FALSE(http::PathUnescape("/a%zz"));
  EXPECT_FALSE(http::PathUnescape("%"));
  EXPECT_FALSE(http::PathUnescape("/a%4"));
  EXPECT_EQ(http::PathUnescape("%41"), "A");
  EXPECT_EQ(http::PathUnescape("/%41%62/c%"
                               "7e"),
            "/Ab/c~");
  std::string into = "left over from before";
  EXPECT_TRUE(http::PathUnescape("/x%2fy", into));
  EXPECT_EQ(into, "/x/y");
}

// ---- Forms and media types ------------------------------------------------------------------

TEST(Forms, ParseQuery) {
  auto v = http::ParseQuery("body=%7B%22params%22%3A%5B%5D%7D&callback=cb;x=a+b&x=2&flag");
  ASSERT_TRUE(v);
  EXPECT_EQ(http::FirstValue(*v, "body"), "{\"params\":[]}");
  EXPECT_EQ(http::FirstValue(*v, "callback"), "cb");
  EXPECT_EQ(http::FirstValue(*v, "x"), "a b");
  EXPECT_EQ(http::FirstValue(*v, "flag"), "");
  EXPECT_FALSE(http::FirstValue(*v, "missing"));
  for (const char* bad : {"a=%", "a=%4", "a=%zz&b=1", "%g=1", "body=ok&x=%"})
    EXPECT_FALSE(http::ParseQuery(bad)) << bad;
  EXPECT_TRUE(http::ParseQuery("")->empty());
}

TEST(Forms, MediaType) {
  auto m = http::ParseMediaType("Application/JSON; Charset=UTF-8; x=\"a;b\"");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "application/json");
  EXPECT_EQ(m->params["charset"], "UTF-8");
  EXPECT_EQ(m->params["x"], "a;b");
  EXPECT_EQ(http::ParseMediaType("text/plain")->type, "text/plain");
  for (const char* bad : {"", "/json", "application/", "a/b; c", "a/b; =x", "a/b c", "a/b; c=\"x", "a/b; c=1; c=2"})
    EXPECT_FALSE(http::ParseMediaType(bad)) << bad;
}

TEST(Forms, ContentTypes) {
  EXPECT_EQ(http::TypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension("/1/zedorazed.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension("a.JSON"), "application/json");
  EXPECT_EQ(http::TypeByExtension("a.unknownext"), "");
  EXPECT_EQ(http::TypeByExtension("dir.d/file"), "");
  EXPECT_EQ(http::DetectContentType("<!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(http::DetectContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// ---- Content server -------------------------------------------------------------------------

class StringBody : public http::ReadSeeker {
 public:
  explicit StringBody(std::string s, bool seekable = true) : s_(std::move(s)), seekable_(seekable) {}
  std::pair<int64_t, base::Err> Read(std::span<char> buf) override {
    if (pos_ >= static_cast<int64_t>(s_.size())) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(pos_));
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += static_cast<int64_t>(n);
    return {static_cast<int64_t>(n), {}};
  }
  std::pair<int64_t, base::Err> Seek(int64_t off, int whence) override {
    if (!seekable_) return {-1, base::Err::New("seek on compressed file")};
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : static_cast<int64_t>(s_.size());
    pos_ = base + off;
    return {pos_, {}};
  }

 private:
  std::string s_;
  int64_t pos_ = 0;
  bool seekable_;
};

const std::string kBody = "0123456789abcdefghij";
const int64_t kMod = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kModText = "Tue, 14 Nov 2023 22:13:20 GMT";

Recorder serve(const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string name = "f.txt", std::optional<int64_t> mod = kMod, bool seekable = true) {
  Recorder w;
  auto r = MakeRequest(method, "/" + name);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  StringBody body(kBody, seekable);
  http::ServeContent(w, r, name, mod, body);
  return w;
}

TEST(Content, WholeBody) {
  auto w = serve("GET", {});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kBody);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("Content-Length"), "20");
  EXPECT_EQ(w.h.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.h.Get("Last-Modified"), kModText);
}

TEST(Content, NoLastModifiedForZeroOrEpoch) {
  EXPECT_FALSE(serve("GET", {}, "f.txt", std::nullopt).h.Has("Last-Modified"));
  EXPECT_FALSE(serve("GET", {}, "f.txt", 0).h.Has("Last-Modified"));
}

struct CondCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
};

class ConditionalTest : public ::testing::TestWithParam<CondCase> {};

TEST_P(ConditionalTest, Answers) {
  const auto& c = GetParam();
  auto w = serve(c.method, c.headers);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.body, c.body);
  if (c.status == 304) {
    EXPECT_FALSE(w.h.Has("Content-Type"));
    EXPECT_FALSE(w.h.Has("Content-Length"));
    EXPECT_EQ(w.h.Get("Last-Modified"), kModText);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConditionalTest,
    ::testing::Values(
        CondCase{"ImsEqual", "GET", {{"If-Modified-Since", kModText}}, 304, ""},
        CondCase{"ImsLater", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, ""},
        CondCase{"ImsEarlier", "GET", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, kBody},
        CondCase{"ImsGarbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kBody},
        CondCase{"ImsIgnoredForPost", "POST", {{"If-Modified-Since", kModText}}, 200, kBody},
        CondCase{"IusEarlier", "GET", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, ""},
        CondCase{"IusEqual", "GET", {{"If-Unmodified-Since", kModText}}, 200, kBody},
        CondCase{"IfMatchStar", "GET", {{"If-Match", "*"}}, 200, kBody},
        CondCase{"IfMatchTag", "GET", {{"If-Match", "\"abc\""}}, 412, ""},
        CondCase{"IfNoneMatchStar", "GET", {{"If-None-Match", "*"}}, 304, ""},
        CondCase{"IfNoneMatchStarPost", "POST", {{"If-None-Match", "*"}}, 412, ""},
        CondCase{
            "IfNoneMatchTagBeatsIms", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModText}}, 200, kBody},
        CondCase{"Range", "GET", {{"Range", "bytes=0-9"}}, 206, "0123456789"},
        CondCase{"RangeOpenEnd", "GET", {{"Range", "bytes=15-"}}, 206, "fghij"},
        CondCase{"RangeSuffix", "GET", {{"Range", "bytes=-3"}}, 206, "hij"},
        CondCase{"RangePastEndClamped", "GET", {{"Range", "bytes=18-100"}}, 206, "ij"},
        CondCase{"RangeNoOverlap", "GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n"},
        CondCase{"RangeMalformed", "GET", {{"Range", "bytes=a-b"}}, 416, "invalid range\n"},
        CondCase{"RangeOtherUnitIgnored", "GET", {{"Range", "items=0-1"}}, 200, kBody},
        CondCase{"RangeTooMuchServesWhole", "GET", {{"Range", "bytes=0-,0-"}}, 200, kBody},
        CondCase{"IfRangeMatches", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kModText}}, 206, "01"},
        CondCase{
            "IfRangeStale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, kBody},
        CondCase{"IfRangeEtag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, kBody},
        CondCase{"Head", "HEAD", {}, 200, ""}),
    [](const auto& info) { return info.param.name; });

TEST(Content, RangeHeaders) {
  auto w = serve("GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(w.h.Get("Content-Range"), "bytes 0-9/20");
  EXPECT_EQ(w.h.Get("Content-Length"), "10");
  auto n = serve("GET", {{"Range", "bytes=30-"}});
  EXPECT_EQ(n.h.Get("Content-Range"), "bytes */20");
}

TEST(Content, MultipleRanges) {
  auto w = serve("GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(w.status, 206);
  auto ct = std::string(w.h.Get("Content-Type"));
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string b = ct.substr(ct.find('=') + 1);
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" + "\r\n--" + b +
      "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(want.size()));
}

// Ranges that repeat, overlap or touch are served as one; too many parts get the whole body, so
// that no Range header makes the answer much larger than the body.
TEST(Content, RangesAreCoalescedAndBounded) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  auto parts = [](int n, int step) {
    std::string s = "bytes=";
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return s;
  };
  struct C {
    std::string name;
    std::string range;
    int status;
    std::string contentRange;  // for a single part
    size_t parts;              // for a multipart answer
  } cases[] = {
      {"repeated", parts(16000, 0), 206, "bytes 0-0/100000", 0},
      {"overlapping", "bytes=0-99,50-149", 206, "bytes 0-149/100000", 0},
      {"contained", "bytes=10-19,0-99", 206, "bytes 0-99/100000", 0},
      {"adjacent", "bytes=0-9,10-19", 206, "bytes 0-19/100000", 0},
      {"out of order", "bytes=200-209,0-9,5-14", 206, "", 2},
      {"apart", parts(64, 2), 206, "", 64},
      {"too many parts", parts(65, 2), 200, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    auto r = MakeRequest("GET", "/f.txt");
    r.header.Add("Range", c.range);
    StringBody body(big, true);
    http::ServeContent(w, r, "f.txt", kMod, body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_LE(w.body.size(), big.size());
    if (c.status == 200) {
      EXPECT_TRUE(w.body == big) << w.body.size() << " bytes";
    }
    if (!c.contentRange.empty()) {
      EXPECT_EQ(w.h.Get("Content-Range"), c.contentRange);
      auto dash = c.contentRange.find('-');
      size_t from = std::stoul(c.contentRange.substr(6, dash - 6));
      size_t to = std::stoul(c.contentRange.substr(dash + 1));
      EXPECT_TRUE(w.body == big.substr(from, to - from + 1)) << w.body.size() << " bytes";
    }
    size_t found = 0;
    for (size_t at = w.body.find("Content-Range: "); at != std::string::npos;
         at = w.body.find("Content-Range: ", at + 1))
      found++;
    EXPECT_EQ(found, c.parts);
  }
}

// A body given in a content coding (a stored compressed form) keeps it, and its own length, on the
// answers that carry it; the answers without it (412, and error texts) drop the coding.
TEST(Content, BodyInACoding) {
  struct C {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool coded;
    std::string length;
  } cases[] = {
      {"whole", "GET", {}, 200, true, "20"},
      {"head", "HEAD", {}, 200, true, "20"},
      {"range", "GET", {{"Range", "bytes=2-4"}}, 206, true, "3"},
      {"not modified", "GET", {{"If-Modified-Since", kModText}}, 304, false, ""},
      {"precondition failed", "GET", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, false, ""},
      {"no overlap", "GET", {{"Range", "bytes=99-"}}, 416, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    w.h.Set("Content-Encoding", "br");
    auto r = MakeRequest(c.method, "/a.js");
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    StringBody body(kBody);
    http::ServeContent(w, r, "a.js", kMod, body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.h.Get("Content-Encoding"), c.coded ? "br" : "");
    if (!c.length.empty()) {
      EXPECT_EQ(w.h.Get("Content-Length"), c.length);
    }
    if (c.coded) {
      EXPECT_EQ(w.h.Get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
}

TEST(Content, TypeFromNameOrSniffed) {
  EXPECT_EQ(serve("GET", {}, "index.html").h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve("GET", {}, "noext").h.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Content, UnseekableBody) {
  auto w = serve("GET", {}, "a.js", kMod, false);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "seeker can't seek\n");
  // A conditional request is still answered before the size is needed.
  EXPECT_EQ(serve("GET", {{"If-Modified-Since", kModText}}, "a.js", kMod, false).status, 304);
}

TEST(Errors, PlainText) {
  Recorder w;
  w.h.Set("Content-Length", "99");
  w.h.Set("Content-Encoding", "gzip");
  http::Error(w, "method not allowed", 405);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h.Has("Content-Length"));
  EXPECT_FALSE(w.h.Has("Content-Encoding"));
}

TEST(Headers, CaseInsensitiveSetReplaces) {
  http::Header h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A").size(), 2u);
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a").size(), 1u);
  EXPECT_EQ(h.Get("x-a"), "3");
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
}

// Removed fields keep their room for later ones, which must never bring an old field back or
// change the order of those left.
TEST(Headers, KeepsOrderThroughRemovalsAndReuse) {
  auto text = [](const http::Header& h) {
    std::string s;
    for (const auto& [k, v] : h.All()) s += k + "=" + v + ";";
    return s;
  };
  http::Header h;
  for (auto [k, v] : {std::pair{"A", "1"}, {"B", "2"}, {"a", "3"}, {"C", "4"}, {"A", "5"}}) h.Add(k, v);
  h.Set("a", "9");
  EXPECT_EQ(text(h), "A=9;B=2;C=4;");
  h.Del("b");
  EXPECT_EQ(text(h), "A=9;C=4;");
  h.Add("D", "a value longer than a short string's inline room");
  EXPECT_EQ(text(h), "A=9;C=4;D=a value longer than a short string's inline room;");
  h.Clear();
  EXPECT_EQ(text(h), "");
  EXPECT_FALSE(h.Has("A"));
  h.Set("E", "7");
  h.Add("F", "8");
  EXPECT_EQ(text(h), "E=7;F=8;");
  EXPECT_EQ(h.Get("D"), "");
}

// ---- ASCII ----------------------------------------------------------------------------------

TEST(Ascii, EqualFoldFoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hos", false},
      {"@", "`", false},  // the same but for bit 0x20, and not letters
      {"[", "{", false},
      {"\r", "-", false},
      {"\xC4", "\xE4", false},  // bytes beyond ASCII are not folded
      {"keep-alive", "keep_alive", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ascii::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(http::ascii::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// A scan a word at a time must stop at or before the first byte out of its range, wherever that
// falls in a word, and must not stop early on bytes within it.
TEST(Ascii, WordScansFindEveryOddByte) {
  for (uint64_t low : {0x20u, 0x21u}) {
    for (uint64_t odd :
         {uint64_t{0x00}, uint64_t{0x09}, uint64_t{0x0D}, low - 1, uint64_t{0x7F}, uint64_t{0x80}, uint64_t{0xFF}}) {
      for (size_t at = 0; at < 24; at++) {
        std::string s(24, static_cast<char>(low));
        s[at] = static_cast<char>(odd);
        const char* stop = http::ascii::SkipWords(s.data(), s.data() + s.size(), low);
        EXPECT_LE(stop, s.data() + at) << "low " << low << " byte " << odd << " at " << at;
        EXPECT_GT(stop + 8, s.data() + at) << "low " << low << " byte " << odd << " at " << at;
      }
    }
    std::string plain(21, '~');
    EXPECT_EQ(http::ascii::SkipWords(plain.data(), plain.data() + plain.size(), low), plain.data() + 16);
  }
  for (size_t n = 1; n < 20; n++) {
    for (size_t at = 0; at < n; at++) {
      for (char c : {'\r', '\n', '\t', '\x0B', '\x0E'}) {
        std::string v(n, 'a');
        v[at] = c;
        EXPECT_EQ(http::ascii::HasLineBreak(v), c == '\r' || c == '\n') << n << " " << at << " " << int(c);
      }
    }
  }
}

// ---- Reading request heads ------------------------------------------------------------------

// A request read from data as the listener reads one that arrived whole with Beast's parser.
struct BeastRead {
  bool ok = false;
  http::Request req;
  http::detail::HeadFacts facts;
  bool keepAlive = false;
  size_t used = 0;
};
std::unique_ptr<BeastRead> readWithBeast(std::string_view data, const http::Limits& l) {
  auto r = std::make_unique<BeastRead>();
  http::detail::Parser p(r->req, l);
  boost::system::error_code ec;
  r->used = p.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec || !p.is_header_done()) return r;
  if (!p.is_done()) {
    p.eager(true);
    r->used += p.put(boost::asio::buffer(data.data() + r->used, data.size() - r->used), ec);
    if (ec || !p.is_done()) return r;
  }
  r->ok = true;
  r->facts = p.facts;
  r->keepAlive = p.keep_alive();
  return r;
}

std::string fieldsText(const http::Header& h) {
  std::string s;
  for (const auto& [k, v] : h.All()) s += k + "=[" + v + "];";
  return s;
}

http::Limits headLimits() {
  http::Limits l;
  l.headerBytes = 1200;
  l.bodyBytes = 64;
  return l;
}

// Plain requests, read without Beast's parser, read exactly as Beast's parser reads them: the
// request line, every field in order with its value trimmed, the first Host, the body, what the
// request took of the bytes, the version and whether the connection stays.
TEST(RequestHead, PlainRequestsReadAsBeastReadsThem) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 32; i++) many += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  many += "\r\n";
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a?b=c HTTP/1.0\r\n\r\n",
      "POST /1/example/echo HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 20\r\nContent-Type: "
      "application/json\r\n\r\n{\"params\":[\"hello\"]}",
      "POST /x HTTP/1.1\r\nHost: x\r\ncontent-LENGTH: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n",  // the next one waits
      "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Spaces:   inner\tspaces  and tabs \t \r\nX-Empty:\r\nX-Blank: \t \r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.0\r\nCONNECTION: CLOSE\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
      "GET /%7e!$&'()*+,;=:@~ HTTP/1.1\r\nX-Marks: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\r\n\r\n",
      "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09azAZ: token\r\n\r\n",
      many,
  };
  const http::Limits l = headLimits();
  for (const std::string& data : cases) {
    SCOPED_TRACE(data);
    http::Request req;
    http::detail::PlainRequest plain;
    ASSERT_TRUE(http::detail::ReadPlain(data, l, req, plain));
    auto beast = readWithBeast(data, l);
    ASSERT_TRUE(beast->ok);
    EXPECT_EQ(req.method, beast->req.method);
    EXPECT_EQ(req.target, beast->req.target);
    EXPECT_EQ(fieldsText(req.header), fieldsText(beast->req.header));
    EXPECT_EQ(req.host, beast->req.host);
    EXPECT_EQ(req.body, beast->req.body);
    EXPECT_EQ(plain.used, beast->used);
    EXPECT_EQ(plain.facts.version, beast->facts.version);
    EXPECT_EQ(plain.facts.hosts, beast->facts.hosts);
    EXPECT_EQ(plain.facts.hasLength, beast->facts.hasLength);
    EXPECT_EQ(plain.keepAlive, beast->keepAlive);
  }
}

// Anything but a plain request that has arrived whole is left to Beast's parser, untouched.
TEST(RequestHead, AnythingElseIsLeftToBeast) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 33; i++) many += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  many += "\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"request line only", "GET / HTTP/1.1\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"other version", "GET / HTTP/1.2\r\n\r\n"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\n\r\n"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n"},
      {"empty method", " / HTTP/1.1\r\n\r\n"},
      {"method with a separator", "GE(T / HTTP/1.1\r\n\r\n"},
      {"target beyond ASCII", "GET /\x80 HTTP/1.1\r\n\r\n"},
      {"tab in target", "GET /a\tb HTTP/1.1\r\n\r\n"},
      {"request line ends in LF", "GET / HTTP/1.1\n\r\n"},
      {"field ends in LF", "GET / HTTP/1.1\r\nHost: x\n\r\n"},
      {"CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n"},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n"},
      {"value beyond ASCII", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n"},
      // Past the first eight bytes of a value or target, which are looked at a word at a time.
      {"DEL in a long value", "GET / HTTP/1.1\r\nX: abcdefghijkl\x7fmnopqrstu\r\n\r\n"},
      {"control byte in a long value", "GET / HTTP/1.1\r\nX: abcdefghijklmnop\x01qrstu\r\n\r\n"},
      {"long target beyond ASCII", "GET /abcdefghijk\xff HTTP/1.1\r\n\r\n"},
      {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"},
      {"obs-fold by a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"},
      {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"expect", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx"},
      {"upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
      {"proxy-connection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"},
      {"connection list", "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n"},
      {"connection upgrade", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx"},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\nx"},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"19-digit length", "POST / HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n"},
      {"body not all there", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'b')},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(1200, 'v') + "\r\n\r\n"},
      {"33 fields", many},
      {"empty lines first", "\r\nGET / HTTP/1.1\r\n\r\n"},
  };
  const http::Limits l = headLimits();
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    http::Request req;
    http::detail::PlainRequest plain;
    EXPECT_FALSE(http::detail::ReadPlain(data, l, req, plain));
    EXPECT_EQ(req.method + req.target + req.host + req.body + fieldsText(req.header), "");
  }
  // The limits hold to the byte: a head that ends exactly at the header limit, a body exactly at
  // the body limit.
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 64\r\nX: ";
  head += std::string(l.headerBytes - head.size() - 4, 'v') + "\r\n\r\n";
  http::Request req;
  http::detail::PlainRequest plain;
  EXPECT_TRUE(http::detail::ReadPlain(head + std::string(64, 'b'), l, req, plain));
  EXPECT_EQ(plain.used, l.headerBytes + 64);
  EXPECT_TRUE(readWithBeast(head + std::string(64, 'b'), l)->ok);
}

}  // namespace

// ---- The listener, in process ---------------------------------------------------------------

namespace {

// A body that lies at an odd offset of a file, offered as a file region with or without a mapping
// of the file, as the archive's stored entries are.
class FileBody : public http::ReadSeeker {
 public:
  static constexpr int64_t kBase = 7;
  FileBody(int fd, const char* mapped, int64_t n) : fd_(fd), mapped_(mapped), n_(n) {}
  std::pair<int64_t, base::Err> Read(std::span<char> buf) override {
    if (pos_ >= n_) return {0, base::ErrEOF};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n_ - pos_));
    ssize_t got = pread(fd_, buf.data(), want, kBase + pos_);
    if (got <= 0) return {0, base::Err::New("read failed")};
    pos_ += got;
    return {got, {}};
  }
  std::pair<int64_t, base::Err> Seek(int64_t off, int whence) override {
    pos_ = (whence == 0 ? 0 : whence == 1 ? pos_ : n_) + off;
    return {pos_, {}};
  }
  std::optional<base::Region> FileRegion() const override { return base::Region{fd_, kBase, mapped_}; }

 private:
  int fd_;
  const char* mapped_;
  int64_t n_, pos_ = 0;
};

// The bytes of the file behind FileBody, from kBase on.
std::string fileBytes(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return s;
}
constexpr int64_t kFileBytes = 1200000;

struct RegionFile {
  int fd = -1;
  const char* mapped = nullptr;
  RegionFile() {
    char path[] = "/tmp/zz-region-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
    std::string data = std::string(FileBody::kBase, '#') + fileBytes(kFileBytes);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    void* p = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    mapped = static_cast<const char*>(p);
  }
};

// The listener serves this handler for the rest of the test program.
struct Listener {
  int port = support::FreePort();
  std::atomic<bool> stopped{false};
  std::atomic<int> stops{0};  // waits that ended because their client went away
  std::atomic<int> calls{0};
  std::atomic<int> streamFailures{0};     // endless answers whose write failed...
  std::atomic<bool> streamClosed{false};  // ...the last of them with the writer saying the peer went away

  Listener() {
    std::thread([this] {
      http::Handler h = [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
      auto err = http::ListenAndServe("127.0.0.1:" + std::to_string(port), h);
      ADD_FAILURE() << "the test listener stopped: " << err.Text();
    }).detach();
    for (int i = 0; i < 200 && support::Get(port, "/ping").status != 200; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void handle(http::ResponseWriter& w, http::Request& r) {
    calls++;
    if (r.path == "/boom") throw std::runtime_error("boom");
    if (r.path == "/wait") {
      // Waits until the client goes away, at most five seconds.
      http::Blocking([&] {
        for (int i = 0; i < 500 && !r.stop.stop_requested(); i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      });
      stopped = r.stop.stop_requested();
      if (stopped) stops++;
      return;
    }
    if (r.path == "/big") {
      w.header().Set("Content-Type", "application/octet-stream");
      std::string chunk(100000, 'x');
      for (int i = 0; i < 10; i++)
        if (w.Write(chunk)) return;  // the client has gone
      return;
    }
    if (r.path == "/endless") {  // streams until a write fails, 256 MB at most
      std::string chunk(1 << 16, 'x');
      for (int i = 0; i < 4096; i++) {
        if (w.Write(chunk)) {
          streamClosed = w.Closed();
          streamFailures++;
          return;
        }
      }
      return;
    }
    if (r.path == "/echo") {
      EXPECT_FALSE(w.Write(r.body));
      return;
    }
    if (r.path == "/spin") {  // echo after holding its thread for a millisecond
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (std::chrono::steady_clock::now() < until) {
      }
      EXPECT_FALSE(w.Write(r.body));
      return;
    }
    if (r.path == "/mark") {  // an answer unlike the plain one in every part
      w.header().Set("X-Mark", std::string(40, 'm'));
      w.WriteHeader(201);
      EXPECT_FALSE(w.Write(std::string(20000, 'b')));
      return;
    }
    if (r.path == "/inject") {  // "at=N&k=K": a value with line break K after N bytes
      auto form = http::ParseQuery(r.rawQuery);
      size_t at = std::stoul(std::string(*http::FirstValue(*form, "at")));
      const char* breaks[] = {"\r\n", "\n", "\r", "\t"};
      std::string_view brk = breaks[std::stoi(std::string(*http::FirstValue(*form, "k")))];
      w.header().Set("X-Value", std::string(at, 'a') + std::string(brk) + "X-Injected: 1");
      w.header().Set(std::string(at, 'n') + std::string(brk) + "X-Name", "v");
      w.header().Set(std::string(at, 'm') + std::string(brk) + "X-Both", std::string(at, 'b') + std::string(brk) + "2");
      EXPECT_FALSE(w.Write("ok"));
      return;
    }
    if (r.path == "/fields") {  // the request's fields and body, as the handler sees them
      std::string s;
      for (const auto& [k, v] : r.header.All()) s += k + ":" + v + "\n";
      EXPECT_FALSE(w.Write(s + r.method + " " + r.target + " body:" + r.body));
      return;
    }
    if (r.path == "/buffered") {
      // "n=SIZE": SIZE bytes in one write, held until the handler returns.
      auto form = http::ParseQuery(r.rawQuery);
      EXPECT_FALSE(w.Write(fileBytes(std::stoll(std::string(*http::FirstValue(*form, "n"))))));
      return;
    }
    if (r.path == "/file") {
      // "n=SIZE&m=1": SIZE bytes of the region file, offered with its mapping when m is 1.
      static RegionFile file;
      auto form = http::ParseQuery(r.rawQuery);
      int64_t n = std::stoll(std::string(*http::FirstValue(*form, "n")));
      bool mapped = *http::FirstValue(*form, "m") == "1";
      FileBody body(file.fd, mapped ? file.mapped : nullptr, n);
      http::ServeContent(w, r, "f.bin", kMod, body);
      return;
    }
    EXPECT_FALSE(w.Write("pong"));
  }
};

Listener& listener() {
  static Listener* l = new Listener;
  return *l;
}

}  // namespace

TEST(Listener, FailingHandlerClosesOnlyItsConnection) {
  auto& l = listener();
  support::StderrCapture cap;
  auto r = support::Get(l.port, "/boom");
  EXPECT_EQ(r.status, 0);  // no reply, the connection is closed
  EXPECT_EQ(support::Get(l.port, "/ping").body, "pong");
  auto log = cap.Text();
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
}

TEST(Listener, ClientGoingAwayStopsTheRequest) {
  auto& l = listener();
  l.stopped = false;
  int before = l.calls;
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  for (int i = 0; i < 100 && l.calls == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // While it waits, other requests are served.
  EXPECT_EQ(support::Get(l.port, "/ping").body, "pong");
  auto t0 = std::chrono::steady_clock::now();
  ::close(fd);
  for (int i = 0; i < 300 && !l.stopped; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(l.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Many blocked handlers, several per I/O thread: others are still served meanwhile, each one is
// stopped when its client goes away, and the threads that stood in for them end once they are back.
TEST(Listener, ManyWaitingRequestsDoNotHoldUpOthers) {
  auto& l = listener();
  size_t before = threadCount();
  int stopsBefore = l.stops;
  std::vector<int> fds;
  std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 64; i++) {
    int fd = support::Connect(l.port);
    ASSERT_GE(fd, 0);
    ::send(fd, req.data(), req.size(), 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 10; i++) EXPECT_EQ(support::Get(l.port, "/ping").body, "pong");
  EXPECT_GT(threadCount(), before + 32);
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 300 && l.stops - stopsBefore < 64; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(l.stops - stopsBefore, 64);
  for (int i = 0; i < 500 && threadCount() > before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(threadCount(), before);
}

// Every request starts afresh, whatever the one before it on the same thread brought and answered.
TEST(Listener, EachRequestStartsAfresh) {
  auto& l = listener();
  std::string big(300, 'h');
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    std::string method = i % 2 ? "HEAD" : "POST";
    auto marked = support::Request(l.port, method, "/mark?q=" + std::to_string(i), "X-Big: " + big + "\r\n",
                                   std::string(30000, 'p'));
    EXPECT_EQ(marked.status, 201);
    auto plain = support::Request(l.port, "GET", "/fields");
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.Has("X-Mark"));
    EXPECT_EQ(plain.body, "Host:127.0.0.1:" + std::to_string(l.port) + "\nConnection:close\nGET /fields body:");
    EXPECT_EQ(plain.Header("Content-Length"), std::to_string(plain.body.size()));
  }
}

// A line break in a field's name or value, wherever it falls, goes out as a space: a handler
// cannot add a field or end the header by a value it passes on. A tab, a control byte too but no
// line break, goes out as it is.
TEST(Listener, LineBreaksInFieldsCannotSplitTheHeader) {
  auto& l = listener();
  for (int k = 0; k < 4; k++) {
    std::string spaces = k == 0 ? "  " : k == 3 ? "\t" : " ";
    for (size_t at = 0; at < 18; at++) {
      SCOPED_TRACE("break " + std::to_string(k) + " after " + std::to_string(at));
      auto r = support::Get(l.port, "/inject?at=" + std::to_string(at) + "&k=" + std::to_string(k));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
      EXPECT_FALSE(r.Has("X-Injected"));
      // The client trims the spaces that begin a value, not a tab.
      EXPECT_EQ(r.Header("X-Value"), (at || k == 3 ? std::string(at, 'a') + spaces : "") + "X-Injected: 1");
      if (at) {
        EXPECT_EQ(r.Header(std::string(at, 'n') + spaces + "X-Name"), "v");
        EXPECT_EQ(r.Header(std::string(at, 'm') + spaces + "X-Both"), std::string(at, 'b') + spaces + "2");
      }
    }
  }
}

// File bodies of every size go out whole, with or without a mapping, whole and as a range, and the
// connection stays usable after each.
TEST(Listener, FileBodiesOnKeptConnections) {
  auto& l = listener();
  const std::string all = fileBytes(kFileBytes);
  for (int64_t n :
       {int64_t(1), int64_t(4400), int64_t(16383), int64_t(16384), int64_t(75134), int64_t(300000), kFileBytes}) {
    for (const char* m : {"0", "1"}) {
      SCOPED_TRACE("size " + std::to_string(n) + ", mapped " + m);
      std::string target = "/file?n=" + std::to_string(n) + "&m=" + m;
      std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + target +
                        " HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(n / 2) + "-\r\n\r\nHEAD " + target +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      int fd = support::Connect(l.port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
      std::string got;
      char buf[65536];
      for (int i = 0; i < 100000; i++) {
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
      }
      ::close(fd);
      support::Response whole, part, head;
      ASSERT_TRUE(support::ParseResponse(got, whole));
      ASSERT_TRUE(support::ParseResponse(got, part));
      ASSERT_TRUE(support::ParseResponse(got, head, true));
      EXPECT_EQ(whole.status, 200);
      EXPECT_EQ(whole.Header("Content-Length"), std::to_string(n));
      EXPECT_TRUE(whole.body == all.substr(0, static_cast<size_t>(n)));
      EXPECT_EQ(part.status, 206);
      EXPECT_TRUE(part.body == all.substr(static_cast<size_t>(n / 2), static_cast<size_t>(n - n / 2)));
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(n));
      EXPECT_EQ(got, "") << "nothing after the HEAD answer";
    }
  }
}

// Many kept-alive connections, each sending its next request as soon as it has its answer, while
// the threads are kept busy by the slow requests of the others: the next request is then mostly
// there when its connection looks for it. Each answer belongs to its own connection's request,
// whether that request arrived whole, in two parts with a pause between them, or longer than a
// waiting connection reads at first; a connection that closes after an answer leaves the others
// served.
TEST(Listener, KeptConnectionsTakeTheirNextRequestsAsTheyCome) {
  auto& l = listener();
  constexpr int kConns = 32, kRounds = 20;
  struct Conn {
    int fd = -1;
    int round = 0;     // the request whose answer is awaited
    std::string got;   // bytes of that answer so far
    std::string tail;  // the second part of a request sent in two, sent on the next turn
  };
  auto body = [](int c, int r) {
    std::string b = "c" + std::to_string(c) + "r" + std::to_string(r);
    if (c % 4 == 2) b += std::string(600, 'x');
    return b;
  };
  auto request = [&](int c, int r) {
    std::string b = body(c, r);
    return std::string("POST ") + (c % 2 ? "/spin" : "/echo") +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  auto sendAll = [](int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::vector<Conn> conns(kConns);
  auto start = [&](int c, int r) {
    std::string req = request(c, r);
    if (c % 4 == 0 && r % 2) {  // in two parts
      conns[c].tail = req.substr(30);
      req.resize(30);
    }
    return sendAll(conns[c].fd, req);
  };
  for (int c = 0; c < kConns; c++) {
    conns[c].fd = support::Connect(l.port);
    ASSERT_GE(conns[c].fd, 0);
    ASSERT_TRUE(start(c, 0));
  }
  int open = kConns;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ps;
    for (auto& k : conns) {
      if (k.fd < 0) continue;
      if (!k.tail.empty()) {
        ASSERT_TRUE(sendAll(k.fd, std::exchange(k.tail, {})));
      }
      ps.push_back({k.fd, POLLIN, 0});
    }
    ASSERT_GE(::poll(ps.data(), ps.size(), 100), 0);
    for (const auto& p : ps) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int c = static_cast<int>(std::find_if(conns.begin(), conns.end(), [&](auto& k) { return k.fd == p.fd; }) -
                               conns.begin());
      Conn& k = conns[c];
      SCOPED_TRACE("connection " + std::to_string(c) + ", request " + std::to_string(k.round));
      char buf[4096];
      ssize_t n = ::recv(k.fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the server closed the connection";
      k.got.append(buf, static_cast<size_t>(n));
      support::Response r;
      if (!support::ParseResponse(k.got, r)) continue;
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, body(c, k.round));
      ASSERT_EQ(k.got, "") << "an answer that was not asked for";
      if (++k.round == kRounds || (c == 5 && k.round == 10)) {
        ::close(k.fd);
        k.fd = -1;
        open--;
      } else {
        ASSERT_TRUE(start(c, k.round));
      }
    }
  }
  EXPECT_EQ(open, 0) << "connections still waiting for an answer";
  for (auto& k : conns)
    if (k.fd >= 0) ::close(k.fd);
}

// Answers that fill the socket, to a client that has not started reading, still arrive whole and in
// order: the ones the socket takes only in part are finished by the asynchronous write.
TEST(Listener, AnswersLargerThanTheSocketTakes) {
  auto& l = listener();
  const int64_t n = 250000;
  const int count = 40;  // more than any socket buffer holds
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  std::string req;
  for (int i = 0; i < count; i++) req += "GET /buffered?n=" + std::to_string(n - i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  req += "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got;
  char buf[65536];
  for (int i = 0; i < 1000000; i++) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  const std::string all = fileBytes(n);
  for (int i = 0; i < count; i++) {
    support::Response r;
    ASSERT_TRUE(support::ParseResponse(got, r)) << "answer " << i;
    EXPECT_TRUE(r.body == all.substr(0, static_cast<size_t>(n - i))) << "answer " << i;
  }
  support::Response ping;
  ASSERT_TRUE(support::ParseResponse(got, ping));
  EXPECT_EQ(ping.body, "pong");
}

// A client that resets its connection during a streamed answer fails the handler's next write,
// and the writer says that the peer went away (the handlers then log nothing).
TEST(Listener, AWriteToAClientThatWentAwaySaysSo) {
  auto& l = listener();
  int before = l.streamFailures;
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[1024];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the answer has begun
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  for (int i = 0; i < 300 && l.streamFailures == before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(l.streamFailures, before);
  EXPECT_TRUE(l.streamClosed);
}

TEST(Listener, LargeBodiesStreamAndRequestBodiesArrive) {
  auto& l = listener();
  auto r = support::Get(l.port, "/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, std::string(1000000, 'x'));
  std::string body(300000, 'b');
  auto e = support::Request(l.port, "POST", "/echo", "", body);
  EXPECT_EQ(e.body, body);
  auto chunked =
      support::Send(l.port,
                    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "abcde");
}

// ---- Time-outs and the memory budget, with short limits -------------------------------------

namespace {

using namespace std::chrono_literals;

http::Limits shortLimits() {
  http::Limits l;
  l.headerTimeout = 400ms;
  l.bodyTimeout = 400ms;
  l.writeTimeout = 400ms;
  l.idleTimeout = 800ms;
  l.memoryBudget = 1 << 20;
  return l;
}

// A listener with short time-outs and a 1 MiB budget, for the rest of the test program.
struct ShortListener {
  int port = support::FreePort();
  std::atomic<bool> writeFailed{false};

  ShortListener() {
    std::thread([this] {
      http::Handler h = [this](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/slow") {  // longer than every time-out
          http::Blocking([] { std::this_thread::sleep_for(1500ms); });
        } else if (r.path == "/hold") {  // waits a second in a coroutine, holding no thread
          http::Continue(w, [&w]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1s);
            co_await t.async_wait(boost::asio::use_awaitable);
            EXPECT_FALSE(w.Write("held"));
          });
          return;
        } else if (r.path == "/flood") {
          std::string chunk(1 << 20, 'x');
          for (int i = 0; i < 64; i++)
            if (w.Write(chunk)) {
              writeFailed = true;
              return;
            }
          return;
        }
        EXPECT_FALSE(w.Write("size " + std::to_string(r.body.size())));
      };
      auto err = http::ListenAndServe("127.0.0.1:" + std::to_string(port), h, shortLimits());
      ADD_FAILURE() << "the test listener stopped: " << err.Text();
    }).detach();
    for (int i = 0; i < 200 && support::Get(port, "/").status != 200; i++) std::this_thread::sleep_for(10ms);
  }
};

ShortListener& shortListener() {
  static ShortListener* l = new ShortListener;
  return *l;
}

void sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until the server closes the connection or the limit passes; what arrived, and whether it
// closed.
std::pair<std::string, bool> readToClose(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
  return {got, false};
}

}  // namespace

// A client that stalls is cut off; one that keeps going within each limit, or waits on a slow
// function, is served.
TEST(TimeOuts, CutStalledClientsOnly) {
  auto& l = shortListener();
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause;
  };
  struct C {
    std::string name;
    std::vector<Step> steps;
    bool answered;  // a 200 arrives; else the server closes without an answer
  } cases[] = {
      {"says nothing", {{"", 0ms}}, false},
      {"half a header", {{"GET / HTTP/1.1\r\nHost: x\r\n", 0ms}}, false},
      // Each byte comes in time, but the whole header does not.
      {"trickled header", {{"G", 150ms}, {"E", 150ms}, {"T", 150ms}, {" ", 150ms}, {"/", 150ms}, {" ", 150ms}}, false},
      {"stalled body", {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", 0ms}}, false},
      {"body with progress",
       {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", 300ms},
        {"a", 300ms},
        {"b", 300ms},
        {"c", 300ms},
        {"d", 0ms}},
       true},
      {"slow function", {{"GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0ms}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = support::Connect(l.port);
    ASSERT_GE(fd, 0);
    bool cut = false;
    for (const auto& s : c.steps) {
      sendAll(fd, s.bytes);
      std::this_thread::sleep_for(s.pause);
    }
    auto [got, closed] = readToClose(fd, 3s);
    cut = closed;
    ::close(fd);
    EXPECT_TRUE(cut);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0) == 0, c.answered) << got;
  }
}

TEST(TimeOuts, IdleKeptAliveConnectionIsClosed) {
  auto& l = shortListener();
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  auto [got, closed] = readToClose(fd, 4s);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_TRUE(closed);
  // Not before the idle time: the header time-out does not apply between requests.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
}

TEST(TimeOuts, ClientThatDoesNotReadFailsTheWrite) {
  auto& l = shortListener();
  l.writeFailed = false;
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 300 && !l.writeFailed; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(l.writeFailed);
  ::close(fd);
}

// A request that would pass the budget gets 503; the budget frees when the holder is done.
TEST(MemoryBudget, RefusesPastTheBudgetAndFreesAfter) {
  auto& l = shortListener();
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\nConnection: close\r\n\r\n";
  int holder = support::Connect(l.port);
  ASSERT_GE(holder, 0);
  sendAll(holder, head + std::string(1000, 'a'));
  std::this_thread::sleep_for(100ms);
  auto refused = support::Send(l.port, head + std::string(700000, 'b'));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  // Refused so, a HEAD request gets the head alone.
  int headFd = support::Connect(l.port);
  ASSERT_GE(headFd, 0);
  sendAll(headFd, "HEAD" + head.substr(4) + std::string(700000, 'b'));
  auto [headAnswer, headClosed] = readToClose(headFd, 3s);
  ::close(headFd);
  EXPECT_EQ(headAnswer.rfind("HTTP/1.1 503", 0), 0u) << headAnswer;
  EXPECT_TRUE(headAnswer.ends_with("\r\n\r\n")) << headAnswer;
  EXPECT_EQ(support::Get(l.port, "/").status, 200);  // small requests still fit
  sendAll(holder, std::string(699000, 'a'));
  auto [got, closed] = readToClose(holder, 3s);
  ::close(holder);
  EXPECT_NE(got.find("size 700000"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(support::Send(l.port, head + std::string(700000, 'b')).body, "size 700000");
}

// Small requests that wait for their answer count against the budget like large ones: sixteen
// of them take the 1 MiB, a seventeenth is refused, and once they are answered requests fit again.
TEST(MemoryBudget, WaitingRequestsCountThoughTheyArrivedWhole) {
  auto& l = shortListener();
  // A request before gives its share back just after its answer has gone out: a moment later.
  std::this_thread::sleep_for(200ms);
  std::vector<int> holders;
  for (int i = 0; i < 16; i++) {
    int fd = support::Connect(l.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    holders.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(support::Get(l.port, "/").status, 503);
  for (int fd : holders) {
    auto [got, closed] = readToClose(fd, 3s);
    ::close(fd);
    EXPECT_NE(got.find("\r\n\r\nheld"), std::string::npos) << got;
  }
  EXPECT_EQ(support::Get(l.port, "/").status, 200);
}

// A refused request's bytes count no longer once it is refused, though its connection lingers to
// read what the client still sends. Its 360 KB and the next request's 700 KB pass the 1 MiB budget
// only together.
TEST(MemoryBudget, ARefusedRequestGivesItsShareBackAtOnce) {
  auto& l = shortListener();
  std::string fields;
  for (int i = 0; i < 6; i++) fields += "X-Filler-" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
  int holder = support::Connect(l.port);
  ASSERT_GE(holder, 0);
  sendAll(holder, "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "Transfer-Encoding: gzip\r\n\r\n");
  pollfd p{holder, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char b[64];
  ASSERT_GT(::recv(holder, b, sizeof b, 0), 12);
  EXPECT_EQ(std::string(b, 12), "HTTP/1.1 400");
  // The holder neither reads on nor closes: its connection lingers meanwhile, for two seconds. Its
  // share goes back as soon as its refusal is out, which the client may see a moment before.
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\nConnection: close\r\n\r\n";
  std::string body;
  for (int i = 0; i < 10 && body != "size 700000"; i++) {
    if (i) std::this_thread::sleep_for(50ms);
    body = support::Send(l.port, head + std::string(700000, 'b')).body;
  }
  EXPECT_EQ(body, "size 700000");
  ::close(holder);
}
