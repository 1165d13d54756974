#include "http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/time.h"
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
  return [name](http::ResponseWriter& w, http::Request& r) { w.Write(name + " " + r.path); };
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
               {"/..", "/"},       {"/a/b/../", "/a/"}};
  for (const auto& c : cases) EXPECT_EQ(http::CleanPath(c.in), c.out) << c.in;
}

TEST(Paths, Unescape) {
  EXPECT_EQ(http::PathUnescape("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(http::PathUnescape("/a+b"), "/a+b");
  EXPECT_FALSE(http::PathUnescape("/a%2"));
  EXPECT_FALSE(http::PathUnescape("/a%zz"));
  EXPECT_FALSE(http::PathUnescape("%"));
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
        CondCase{"RangeWrongUnit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n"},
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
  http::Error(w, "method not allowed", 405);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h.Has("Content-Length"));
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

}  // namespace

// ---- The listener, in process ---------------------------------------------------------------

namespace {

// The listener serves this handler for the rest of the test program.
struct Listener {
  int port = support::FreePort();
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0};

  Listener() {
    std::thread([this] {
      http::Handler h = [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
      http::ListenAndServe("127.0.0.1:" + std::to_string(port), h);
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
      return;
    }
    if (r.path == "/big") {
      w.header().Set("Content-Type", "application/octet-stream");
      std::string chunk(100000, 'x');
      for (int i = 0; i < 10; i++) w.Write(chunk);
      return;
    }
    if (r.path == "/echo") {
      w.Write(r.body);
      return;
    }
    w.Write("pong");
  }
};

Listener& listener() {
  static Listener* l = new Listener;
  return *l;
}

// Captures what the process log writes meanwhile.
struct StderrCapture {
  int saved = dup(2);
  std::string path = "/tmp/zz-stderr-" + std::to_string(getpid());
  StderrCapture() {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
  }
  std::string Text() {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~StderrCapture() {
    dup2(saved, 2);
    close(saved);
    unlink(path.c_str());
  }
};

}  // namespace

TEST(Listener, FailingHandlerClosesOnlyItsConnection) {
  auto& l = listener();
  StderrCapture cap;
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

TEST(Listener, ManyWaitingRequestsDoNotHoldUpOthers) {
  auto& l = listener();
  std::vector<int> fds;
  std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 64; i++) {
    int fd = support::Connect(l.port);
    ASSERT_GE(fd, 0);
    ::send(fd, req.data(), req.size(), 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 10; i++) EXPECT_EQ(support::Get(l.port, "/ping").body, "pong");
  for (int fd : fds) ::close(fd);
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
