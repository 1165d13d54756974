// The static asset handler's choice of a stored compressed form, over a directory store.
#include "assets/assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "recorder.h"

namespace {

namespace fs = std::filesystem;
using assets::Coding;
using support::MakeRequest;
using support::Recorder;

TEST(AcceptedCodings, Order) {
  using V = std::vector<Coding>;
  const Coding br = Coding::br, gz = Coding::gzip, id = Coding::identity;
  struct C {
    std::vector<std::string_view> fields;
    V want;
  } cases[] = {
      {{}, {id}},  // no field: the plain bytes
      {{""}, {id}},
      {{"gzip, deflate, br, zstd"}, {br, gz, id}},
      {{"gzip, br"}, {br, gz, id}},  // brotli first at equal weight, whatever the order
      {{"br;q=0.5, gzip"}, {gz, br, id}},
      {{"br;q=0.1"}, {br, id}},  // identity not named comes after what is
      {{"gzip;q=1.0, br;q=0.999"}, {gz, br, id}},
      {{"GZIP", "BR;Q=0.1"}, {gz, br, id}},  // two fields, names in any case
      {{"x-gzip"}, {gz, id}},
      {{"gzip;q=0"}, {id}},
      {{"br;q=0, *"}, {gz, id}},                   // "*" counts for every coding not named
      {{"*;q=0.5, identity"}, {id, br, gz}},       // the plain bytes wanted more
      {{"identity;q=0.5, gzip;q=0.5"}, {gz, id}},  // a coding before identity at equal weight
      {{"identity;q=0, br"}, {br, id}},            // identity stays as the last resort
      {{"*;q=0"}, {id}},
      {{"deflate, compress"}, {id}},
      {{"br;q=2, gzip;q=abc, br;q=.5, gzip;q=0.0001"}, {id}},  // malformed weights leave the element out
      {{"gzip;level=9;q=0.2, br ; q = 0.3"}, {br, gz, id}},
      {{",, ,gzip,"}, {gz, id}},
      {{"gzip;q=0, gzip;q=0.7"}, {gz, id}},  // a coding named twice counts at its higher weight
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto f : c.fields) label += "[" + std::string(f) + "]";
    SCOPED_TRACE(label);
    EXPECT_EQ(assets::acceptedCodings(c.fields), c.want);
  }
}

// A directory store whose web/ holds a page with both forms, a script with only a gzip form, and a
// file without any.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zz-assets-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "web/1");
    write("web/index.html", kPage);
    write("web/index.html.br", kPageBr);
    write("web/index.html.gz", kPageGz);
    write("web/1/a.js", "plain script");
    write("web/1/a.js.gz", "gzip script");
    write("web/1/b.txt", "only plain");
    // The forms are newer than the page; answers carry the page's date all the same.
    auto t = fs::last_write_time(dir / "web/index.html");
    fs::last_write_time(dir / "web/index.html.br", t + std::chrono::hours(1));
    handler = assets::ServeAsset(zipshelf::Dir(dir.string()));
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  Recorder get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
               const std::string& method = "GET") {
    Recorder w;
    auto r = MakeRequest(method, target);
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    handler(w, r);
    return w;
  }

  const std::string kPage = "<p>the page</p>", kPageBr = "brotli bytes", kPageGz = "gzip bytes!";
  fs::path dir;
  http::Handler handler;
};

TEST_F(Forms, ChoiceByAcceptEncoding) {
  struct C {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, coding, vary;
  } cases[] = {
      {"/", {}, kPage, "", "Accept-Encoding"},
      {"/", {{"Accept-Encoding", "gzip, deflate, br"}}, kPageBr, "br", "Accept-Encoding"},
      {"/index.html", {{"Accept-Encoding", "gzip"}}, kPageGz, "gzip", "Accept-Encoding"},
      {"/", {{"Accept-Encoding", "br;q=0.5, gzip"}}, kPageGz, "gzip", "Accept-Encoding"},
      {"/", {{"Accept-Encoding", "identity"}}, kPage, "", "Accept-Encoding"},
      {"/", {{"Accept-Encoding", "gzip;q=0.5, identity"}}, kPage, "", "Accept-Encoding"},
      {"/1/a.js", {{"Accept-Encoding", "br, gzip"}}, "gzip script", "gzip", "Accept-Encoding"},
      {"/1/a.js", {{"Accept-Encoding", "br"}}, "plain script", "", "Accept-Encoding"},
      {"/1/a.js", {}, "plain script", "", "Accept-Encoding"},
      {"/1/b.txt", {{"Accept-Encoding", "br, gzip"}}, "only plain", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "-" : c.headers[0].second));
    auto w = get(c.target, c.headers);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.h.Get("Content-Encoding"), c.coding);
    EXPECT_EQ(w.h.Get("Vary"), c.vary);
    EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(c.body.size()));
  }
}

// The compressed form keeps the plain file's type, date and caching, and conditional requests and
// ranges act on the bytes that are sent.
TEST_F(Forms, SameFieldsAsThePlainFile) {
  const std::vector<std::pair<std::string, std::string>> br = {{"Accept-Encoding", "br"}};
  auto plain = get("/?v=1", {});
  auto coded = get("/?v=1", br);
  for (const char* f : {"Content-Type", "Last-Modified", "Cache-Control", "Accept-Ranges"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(plain.h.Get(f).empty());
    EXPECT_EQ(coded.h.Get(f), plain.h.Get(f));
  }
  EXPECT_EQ(coded.h.Get("Content-Type"), "text/html; charset=utf-8");

  auto range = get("/", {{"Accept-Encoding", "br"}, {"Range", "bytes=2-5"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, kPageBr.substr(2, 4));
  EXPECT_EQ(range.h.Get("Content-Range"), "bytes 2-5/" + std::to_string(kPageBr.size()));
  EXPECT_EQ(range.h.Get("Content-Encoding"), "br");

  std::string last(plain.h.Get("Last-Modified"));
  auto again = get("/", {{"Accept-Encoding", "br"}, {"If-Modified-Since", last}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.h.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(again.h.Has("Content-Encoding"));

  auto head = get("/", br, "HEAD");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.h.Get("Content-Encoding"), "br");
  EXPECT_EQ(head.h.Get("Content-Length"), std::to_string(kPageBr.size()));

  auto none = get("/", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=500-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_FALSE(none.h.Has("Content-Encoding"));
}

// A form that is a directory, or a page missing while its form exists, changes nothing.
TEST_F(Forms, OnlyFilesCount) {
  fs::create_directories(dir / "web/1/b.txt.br");
  write("web/only.html.gz", "orphan");
  auto w = get("/1/b.txt", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(w.body, "only plain");
  EXPECT_FALSE(w.h.Has("Content-Encoding"));
  EXPECT_FALSE(w.h.Has("Vary"));
  EXPECT_EQ(get("/only.html", {{"Accept-Encoding", "gzip"}}).status, 404);
  EXPECT_EQ(get("/1", {{"Accept-Encoding", "gzip"}}).status, 404);
}

}  // namespace
