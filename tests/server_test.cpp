// The server process end to end: options, start-up, listeners, static assets and the admin routes,
// against the real executable on free loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support.h"
#include "test_paths.h"

namespace fs = std::filesystem;
using support::TempDir;

namespace {

// The executable's path is joined into the text by the preprocessor, and the option cases run that
// same path as argv[0], so the expected usage line follows the build directory by itself.
const std::string kUsage =
    "usage: " ZZ_SERVER
    " [flags]\n"
    "  -addr string\n    \taddress to serve zedorazed on (default \"localhost:8080\")\n"
    "  -admin-addr string\n    \taddress to serve admin endpoints on like prometheus metrics and pprof (default "
    "\"localhost:8081\")\n"
    "  -baseurl string\n    \tURL at which zedorazed will be reachable. (default \"http://localhost:8080\")\n";

// ---- Command line ---------------------------------------------------------------------------

struct OptionCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the table and made
  // of characters googletest accepts there.
  std::string name;
  // The arguments after the program path; the test puts argv[0] in front.
  std::vector<std::string> args;
  int status;
  // The expected end of standard error, not the whole of it.
  std::string err;
};

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, UsageAndStatus) {
  const auto& c = GetParam();
  std::vector<std::string> argv{ZZ_SERVER};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto run = support::RunProcess(argv);
  EXPECT_EQ(run.status, c.status);
  // Option errors come before the static-initialisation lines are relevant: compare the tail.
  ASSERT_GE(run.err.size(), c.err.size()) << run.err;
  // The sizes are unsigned: with 500 bytes of output and 400 expected, the comparison starts at
  // offset 100, but a shorter output would wrap around and make substr throw. The size assertion
  // before this line stops the test first.
  EXPECT_EQ(run.err.substr(run.err.size() - c.err.size()), c.err);
  EXPECT_EQ(run.out, "");
}

// Asking for help exits with 0 and the usage text alone; a faulty option exits with 2 and names
// the fault ahead of the usage. LeftOver expects only the usage, and since just the tail is
// compared, text printed ahead of it would not fail that case.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsTest,
    ::testing::Values(OptionCase{"Help", {"-h"}, 0, kUsage}, OptionCase{"LongHelp", {"--help"}, 0, kUsage},
                      OptionCase{"Unknown", {"-port", "1"}, 2, "flag provided but not defined: -port\n" + kUsage},
                      OptionCase{"MissingValue", {"-addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
                      OptionCase{"ThreeDashes", {"---addr", "x"}, 2, "bad flag syntax: ---addr\n" + kUsage},
                      OptionCase{"EqualsFirst", {"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
                      OptionCase{"LeftOver", {"-addr", "127.0.0.1:1", "extra"}, 2, kUsage}),
    [](const auto& info) { return info.param.name; });

// The base URL is passed as free text to show that start-up repeats it in the banner without
// parsing or rejecting it. The ports come from the Server object, as they differ from run to run.
TEST(Startup, BannerShowsTheOptionsAsGiven) {
  support::Server s({"-baseurl", "not a url at all"});
  std::string want = "zedorazed: zedorazed, version 0.0.11, listening on 127.0.0.1:" + std::to_string(s.port) +
                     " (public) and 127.0.0.1:" + std::to_string(s.adminPort) + " (admin), open not a url at all\n";
  EXPECT_NE(s.Log().find(want), std::string::npos) << s.Log();
}

// Occupies a port with a listening socket of its own, then starts the server on it. The socket
// stays open until RunProcess has returned; closing it earlier would let the server bind and keep
// running.
TEST(Startup, AddressInUseEndsTheProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, so bind lets the kernel choose a free port;
  // getsockname then reads back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The admin address gets a free port, so that the public address is the one in conflict and the
  // error text can be compared exactly.
  auto run = support::RunProcess(
      {ZZ_SERVER, "-addr", busy, "-admin-addr", "127.0.0.1:" + std::to_string(support::FreePort())});
  ::close(fd);
  EXPECT_EQ(run.status, 1);
  // The banner is expected even though the bind fails, so a "listening on" line in the log does
  // not prove that the port was obtained.
  EXPECT_NE(run.err.find("zedorazed: zedorazed, version 0.0.11, listening on " + busy), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zedorazed: listen tcp " + busy + ": bind: address already in use\n"), std::string::npos)
      << run.err;
}

// Runs zedorazed-bin, which carries no archive, with the scratch directory as its working
// directory, so that the relative name "assets" resolves to the tree built here. The tree has a
// landing page, a subdirectory without an index and a file two levels above the web root that must
// stay out of reach.
TEST(Startup, WithoutArchiveFallsBackToTheAssetsDirectory) {
  TempDir dir;
  fs::create_directories(dir.path / "assets/web/1");
  std::ofstream(dir.path / "assets/web/index.html") << "<p>local</p>";
  // The server needs this file to start: the same program in an empty directory ends with the
  // "opening dazevo docs" error.
  fs::copy_file(ZZ_SOURCE_DIR "/assets/example.json", dir.path / "assets/example.json");
  std::ofstream(dir.path / "secret.txt") << "do not serve";
  support::Server s({}, dir.path.string(), fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin");
  // The line comes before the log prefix is set: it carries the local date and time instead.
  std::string log = s.Log();
  // The time stamp takes 20 characters: 10 for the date, a space, 8 for the time and a space. The
  // assertion also keeps the later substr(20) within the string.
  ASSERT_GT(log.size(), 20u);
  std::string stamp = log.substr(0, 20);
  // Turning each digit into D makes the stamp comparable whatever the clock says, while the
  // separators and field widths are still checked.
  for (char& c : stamp)
    if (c >= '0' && c <= '9') c = 'D';
  EXPECT_EQ(stamp, "DDDD/DD/DD DD:DD:DD ") << log;
  // The count covers the newline as well: with the newline at index 25, 25 - 19 = 6 characters are
  // taken, indexes 20 to 25.
  EXPECT_EQ(log.substr(20, log.find('\n') - 19),
            "could not locate zip file, no end-of-central-directory signature found, falling back to local directory "
            "\"assets\"\n");

  auto page = support::Get(s.port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>local</p>");
  EXPECT_EQ(support::Get(s.port, "/1/").status, 404);  // directory without index.html
  EXPECT_EQ(support::Get(s.port, "/1").status, 404);   // a directory on disk
  EXPECT_EQ(support::Get(s.port, "/missing.html").body, "404 page not found\n");
  // Escapes that climb out of the directory never reach the file.
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%2f..%2fsecret.txt",
                             "/%2e%2e%2f%2e%2e%2fsecret.txt", "/1/..%2f..%2fsecret.txt"}) {
    // The targets mix plain and percent-encoded dots and slashes, because a path may be cleaned
    // before or after decoding. The body is checked apart from the status, so a leak is reported
    // whatever code comes with it.
    auto r = support::Get(s.port, target);
    EXPECT_EQ(r.body.find("do not serve"), std::string::npos) << target;
    // Both outcomes are accepted: a redirect to the cleaned path, or a plain 404.
    EXPECT_TRUE(r.status == 301 || r.status == 404) << target << " " << r.status;
  }
  // A missing file is answered without a log line.
  EXPECT_EQ(s.Log().find("serving asset"), std::string::npos);
}

// Decoded request paths end up in the log, so a line break inside one could start a line that
// looks like the server's own. Each case provokes a logged open error, first checks the escaped
// form and then goes through the whole log line by line.
TEST(Startup, LoggedRequestPathsCannotForgeLines) {
  TempDir dir;
  fs::create_directories(dir.path / "assets/web");
  fs::copy_file(ZZ_SOURCE_DIR "/assets/example.json", dir.path / "assets/example.json");
  support::Server s({}, dir.path.string(), fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin");
  // Paths whose open fails in a way that is logged: a name longer than the file system allows, or
  // one holding a NUL byte.
  const std::string longName(300, 'x');
  // The target is the percent-encoded path as sent and logged is the text expected in the log.
  // Control bytes come out as visible escapes, %0a as a backslash and an n, %1b as \x1b, whereas
  // the printable %5b becomes a plain bracket.
  struct C {
    std::string target, logged;
  } cases[] = {
      {"/" + longName + "%0azedorazed:%20forged", "/" + longName + "\\nzedorazed: forged"},
      {"/a%0d%0azedorazed:%20forged%00", "/a\\r\\nzedorazed: forged\\x00"},
      {"/b%1b%5b2J%00", "/b\\x1b[2J\\x00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::Get(s.port, c.target).status, 500) << c.target;
    // The leading newline in the search text ties the entry to the start of a line. It can match
    // the first entry too, because the fallback message is logged before any request.
    EXPECT_NE(s.Log().find("\nzedorazed: serving asset " + c.logged + ": open assets/web"), std::string::npos)
        << s.Log();
  }
  std::istringstream log(s.Log());
  for (std::string line; std::getline(log, line);) {
    // rfind with position 0 can only match at the start, which makes it a prefix test. The forged
    // words may appear inside a line, but never begin one.
    EXPECT_NE(line.rfind("zedorazed: forged", 0), 0u) << line;
    // The explicit length of 3 is needed because the last character of the set is a NUL; without
    // it the string would end before that byte and NUL would go unchecked.
    EXPECT_EQ(line.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << line;
  }
}

// The working directory is empty and the program has no archive, so there is no documentation to
// load. The process has to end by itself within 10 seconds, and without the banner, which shows
// that loading comes before the banner.
TEST(Startup, MissingDocumentationIsFatal) {
  TempDir dir;
  auto run = support::RunProcess({(fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin").string(), "-addr",
                                  "127.0.0.1:" + std::to_string(support::FreePort()), "-admin-addr",
                                  "127.0.0.1:" + std::to_string(support::FreePort())},
                                 std::chrono::seconds(10), dir.path.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("zedorazed: opening dazevo docs: file does not exist\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("listening on"), std::string::npos) << run.err;
}

TEST(Startup, TruncatedArchiveFallsBack) {
  TempDir dir;
  std::string exe = support::ReadFile(ZZ_SERVER);
  ASSERT_GT(exe.size(), 100u);
  fs::path cut = dir.path / "zedorazed";
  std::ofstream(cut, std::ios::binary) << exe.substr(0, exe.size() - 100);
  fs::permissions(cut, fs::perms::owner_all);
  fs::copy(ZZ_SOURCE_DIR "/assets", dir.path / "assets", fs::copy_options::recursive);
  support::Server s({}, dir.path.string(), cut.string());
  EXPECT_NE(s.Log().find("falling back to local directory \"assets\""), std::string::npos) << s.Log();
  EXPECT_EQ(support::Get(s.port, "/").status, 200);
}

// The example API's signatures load libcrypto on their first call, so that an idle server does not
// map it; the call then signs as usual.
TEST(Startup, LibcryptoIsLoadedOnTheFirstSignature) {
  support::Server s;
  auto mapsHave = [&](const std::string& lib) {
    return support::ReadFile("/proc/" + std::to_string(s.Pid()) + "/maps").find(lib) != std::string::npos;
  };
  ASSERT_TRUE(mapsHave("libc.so"));  // the check can see a library when it is there
  EXPECT_FALSE(mapsHave("libcrypto"));
  auto r = support::Request(s.port, "POST", "/1/example/hmacSign", "Content-Type: application/json\r\n",
                            R"({"params":["k","m"]})");
  EXPECT_EQ(r.body, "{\"result\":\"tgCQ4wUil661oICInOL8S8qVfnVvrrTffTGADKHncew=\"}\n");
  EXPECT_TRUE(mapsHave("libcrypto"));
}

// ---- Static assets from the archive ---------------------------------------------------------

class ArchiveServer : public ::testing::Test {
 protected:
  // One server is shared by all tests of this fixture: it starts before the first and is deleted
  // after the last. A test here must therefore leave it running and usable; tests that need
  // special start-up conditions or that stop the server create their own.
  static void SetUpTestSuite() { server = new support::Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Static because googletest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static support::Server* server;
};
support::Server* ArchiveServer::server = nullptr;

TEST_F(ArchiveServer, LandingPage) {
  auto r = support::Get(server->port, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, max-age=0");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.body, support::ReadFile(ZZ_SOURCE_DIR "/assets/web/index.html"));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  ASSERT_FALSE(r.Header("Last-Modified").empty());

  auto again = support::Get(server->port, "/", "If-Modified-Since: " + r.Header("Last-Modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  auto head = support::Request(server->port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), r.Header("Content-Length"));
  EXPECT_EQ(head.body, "");

  auto post = support::Request(server->port, "POST", "/", "", "ignored");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, r.body);
}

TEST_F(ArchiveServer, Ranges) {
  auto whole = support::Get(server->port, "/index.html");
  // Both ends of a byte range are inclusive, so 0-9 means ten bytes and is compared with substr(0,
  // 10).
  auto r = support::Get(server->port, "/index.html", "Range: bytes=0-9\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, whole.body.substr(0, 10));
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-9/" + std::to_string(whole.body.size()));
  // The start offset has to lie beyond the end of index.html for a 416, so this relies on the page
  // staying smaller than 999999 bytes.
  auto none = support::Get(server->port, "/index.html", "Range: bytes=999999-\r\n");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
}

TEST_F(ArchiveServer, PathsAndCaching) {
  struct C {
    std::string target;
    int status;
    std::string cache;
  } cases[] = {
      {"/1/", 200, "no-cache, max-age=0"},
      {"/1/zedorazed.js", 200, "no-cache, max-age=0"},
      {"/1/zedorazed.js?v=anything", 200, "public, max-age=2678400"},
      {"/1/zedorazed.js?v", 200, "public, max-age=2678400"},
      {"/1/zedorazed.js?x=1&v=2", 200, "public, max-age=2678400"},
      {"/1/zedorazed.js?x=%zz&v=2", 200, "public, max-age=2678400"},
      {"/1", 404, ""},
      {"/web", 404, ""},
      {"/0/", 404, ""},
      {"/example.json", 404, ""},
      {"/metrics", 404, ""},
      {"/info", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = support::Get(server->port, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Cache-Control"), c.cache) << c.target;
    } else {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(support::Get(server->port, "/1/zedorazed.js").Header("Content-Type"), "text/javascript; charset=utf-8");
  auto app = support::Get(server->port, "/1/");
  EXPECT_EQ(app.body, support::ReadFile(ZZ_SOURCE_DIR "/assets/web/1/index.html"));
  EXPECT_EQ(support::Get(server->port, "/1/zedorazed.js").body,
            support::ReadFile(ZZ_SOURCE_DIR "/assets/web/1/zedorazed.js"));
}

// The gzip stream's content, or nullopt when it is not one valid gzip stream.
std::optional<std::string> gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional(out) : std::nullopt;
}

// Pages and the script go out in the stored compressed form that Accept-Encoding prefers; without
// the field, as the plain bytes.
TEST_F(ArchiveServer, CompressedForms) {
  struct C {
    std::string target, file;
  } files[] = {{"/", "index.html"}, {"/1/", "1/index.html"}, {"/1/zedorazed.js?v=1", "1/zedorazed.js"}};
  struct E {
    std::string accept, coding, suffix;
  } encodings[] = {
      {"", "", ""},
      {"Accept-Encoding: gzip, deflate, br, zstd\r\n", "br", ".br"},
      {"Accept-Encoding: br;q=0.9, gzip\r\n", "gzip", ".gz"},
      {"Accept-Encoding: identity\r\n", "", ""},
  };
  for (const auto& f : files) {
    const std::string plain = support::ReadFile(ZZ_SOURCE_DIR "/assets/web/" + f.file);
    auto base = support::Get(server->port, f.target);
    for (const auto& e : encodings) {
      SCOPED_TRACE(f.target + " " + e.accept);
      auto r = support::Get(server->port, f.target, e.accept);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == support::ReadFile(ZZ_SOURCE_DIR "/assets/web/" + f.file + e.suffix));
      EXPECT_EQ(r.Header("Content-Encoding"), e.coding);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
      for (const char* h : {"Content-Type", "Last-Modified", "Cache-Control"}) EXPECT_EQ(r.Header(h), base.Header(h));
      if (e.coding.empty()) {
        EXPECT_TRUE(r.body == plain);
      } else {
        EXPECT_LT(r.body.size(), plain.size());
      }
      if (e.coding == "gzip") {
        EXPECT_TRUE(gunzip(r.body) == plain);
      }
    }
  }
  // Ranges and conditions on the form sent.
  const std::string br = support::ReadFile(ZZ_SOURCE_DIR "/assets/web/1/zedorazed.js.br");
  auto part = support::Get(server->port, "/1/zedorazed.js", "Accept-Encoding: br\r\nRange: bytes=-100\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == br.substr(br.size() - 100));
  EXPECT_EQ(part.Header("Content-Range"), "bytes " + std::to_string(br.size() - 100) + "-" +
                                              std::to_string(br.size() - 1) + "/" + std::to_string(br.size()));
  auto head = support::Request(server->port, "HEAD", "/1/zedorazed.js", "Accept-Encoding: br\r\n");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(br.size()));
  EXPECT_EQ(head.body, "");
  auto page = support::Get(server->port, "/");
  auto cached = support::Get(server->port, "/",
                             "Accept-Encoding: br\r\nIf-Modified-Since: " + page.Header("Last-Modified") + "\r\n");
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.Header("Vary"), "Accept-Encoding");
}

// Covers two reasons for a redirect, a directory-like path without its final slash and a path that
// is not in its shortest form. In the second, "." is dropped and "x/.." cancels out, which leaves
// /1/index.html.
TEST_F(ArchiveServer, Redirects) {
  auto r = support::Get(server->port, "/1/example");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/1/example/");
  auto clean = support::Get(server->port, "/1/./x/../index.html");
  EXPECT_EQ(clean.status, 301);
  EXPECT_EQ(clean.Header("Location"), "/1/index.html");
  auto admin = support::Get(server->adminPort, "/debug/pprof");
  EXPECT_EQ(admin.status, 301);
  EXPECT_EQ(admin.Header("Location"), "/debug/pprof/");
}

// Static pages belong to the public listener alone, so even "/" and "/index.html" are unknown on
// the admin port.
TEST_F(ArchiveServer, AdminRoutes) {
  for (const char* target : {"/", "/index.html", "/info/", "/nothing"}) {
    auto r = support::Get(server->adminPort, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

// Sends raw bytes because the request helpers build well-formed requests. After each refusal the
// connection must be closed, since the server can no longer tell where the next request begins.
TEST_F(ArchiveServer, MalformedRequestsAreRefusedAndServingGoesOn) {
  struct C {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto r = support::Send(server->port, c.raw);
    // The message is cut to 40 characters because one case carries a header value of 2 MiB.
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(r.Header("Connection"), "close") << c.raw.substr(0, 40);
  }
  EXPECT_EQ(support::Get(server->port, "/").status, 200);
}

// A body over the listener's limit is not read. A function call answers it like its other failures,
// with the protocol's error record and the cross-origin headers, so that a browser can read it;
// everything else gets the plain 413. The connection closes either way.
TEST_F(ArchiveServer, OversizedBodies) {
  // Inside the raw strings a backslash stands for itself, so \" is the JSON escape as sent on the
  // wire. The final newline has to come from an ordinary literal for the same reason.
  const std::string tooLarge = R"({"result":null,"error":{"code":"dazevo:badRequest","message":)"
                               R"("function \"echo\": invalid JSON request body: http: request body too large"}})"
                               "\n";
  const std::string plain = "413 Request Entity Too Large\n";
  // The admin flag picks the listener. The GET row has valid parameters in its query and still
  // fails on the body, while an unknown function is reported as such, with 404, and not as an
  // oversized body.
  struct C {
    bool admin;
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {false, "POST", "/1/example/echo", 200, tooLarge},
      {false, "GET", "/1/example/echo?body=%7B%22params%22%3A%5B1%5D%7D", 200, tooLarge},
      {false, "POST", "/1/example/nope", 404,
       R"({"result":null,"error":{"code":"dazevo:badFunction","message":"function \"nope\" does not exist"}})"
       "\n"},
      {false, "POST", "/1/example/dazevo.json", 413, plain},
      {false, "POST", "/1/example/", 413, plain},
      {false, "POST", "/index.html", 413, plain},
      {true, "POST", "/info", 413, plain},
  };
  // The client sends nothing of the body yet, or keeps sending it (the answer must still arrive).
  for (const std::string& sent : {std::string(), std::string(512 * 1024, 'x')}) {
    // Each case runs twice, first with headers only and then with 512 KiB of body behind them. In
    // the second round unread bytes are pending when the server closes, which could cost the
    // client the answer if the close were abrupt.
    for (const auto& c : cases) {
      // The announced length is 2^40 bytes, one TiB, and the client never delivers it. A server
      // that waited for the body would not answer at all.
      auto r = support::Send(c.admin ? server->adminPort : server->port,
                             c.method + " " + c.target +
                                 " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 1099511627776\r\n\r\n" +
                                 sent);
      std::string what = c.method + " " + c.target + " with " + std::to_string(sent.size()) + " bytes sent";
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.body, c.body) << what;
      EXPECT_EQ(r.Header("Connection"), "close") << what;
      // The cross-origin headers are expected on every path below /1/example/, including those
      // that get the plain 413.
      if (c.target.starts_with("/1/example/")) {
        EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
        EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type") << what;
      }
    }
  }
  EXPECT_EQ(support::Get(server->port, "/").status, 200);
}

// Sends three requests in one go and expects three answers in the same order on one connection.
// The last request asks for the close that ends the reading loop.
TEST_F(ArchiveServer, KeepAliveAndPipelining) {
  std::string two =
      "GET /1/ HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int fd = support::Connect(server->port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string got;
  char buf[65536];
  // recv returns 0 once the server has closed and a negative value on error; both end the loop. A
  // server that kept the connection open would leave the test waiting here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  support::Response r1, r2, r3;
  ASSERT_TRUE(support::ParseResponse(got, r1));
  // The flag marks an answer to HEAD: it has a Content-Length but no body. Without it the parser
  // would take the third answer for the body of the second.
  ASSERT_TRUE(support::ParseResponse(got, r2, true));
  ASSERT_TRUE(support::ParseResponse(got, r3));
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r3.status, 404);
  // ParseResponse removes what it has parsed from the buffer, so an empty rest shows that there
  // were no stray bytes after the third answer.
  EXPECT_EQ(got, "");
}

TEST_F(ArchiveServer, ExpectContinue) {
  // The three body bytes follow the headers at once, without waiting for an interim answer. The
  // status that counts is the final one.
  auto r = support::Send(server->port,
                         "POST /index.html HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nabc");
  EXPECT_EQ(r.status, 200);
}

// ---- Stopping on a signal -------------------------------------------------------------------

// A keep-alive connection with one request sent; the answer is read on a thread of its own.
class PendingRequest {
 public:
  // A failed connection and an incomplete send both end with fd_ at -1, which Sent() reports.
  // MSG_NOSIGNAL keeps a closed peer from killing the test process with SIGPIPE.
  PendingRequest(int port, const std::string& raw) : fd_(support::Connect(port)) {
    if (fd_ >= 0 && ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
      ::close(fd_);
      fd_ = -1;
    }
    // Started in the constructor's body, when answer_ already exists; in the initialiser list the
    // thread could write to it before its construction. The thread holds this, so the object must
    // stay where it was built. The 40 seconds outlast the longest sleep call in the table, 30
    // seconds.
    reader_ = std::thread([this] { answer_ = support::Receive(fd_, std::chrono::seconds(40)); });
  }
  ~PendingRequest() {
    // The join has to come before the close: the thread may still be reading the descriptor, and
    // destroying a joinable std::thread ends the process.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Sent() const { return fd_ >= 0; }
  // Blocks until the reader has finished, after which answer_ can be read without a lock. Later
  // calls return the same answer at once, and the reference is valid as long as the object.
  const support::Response& Answer() {
    if (reader_.joinable()) reader_.join();
    return answer_;
  }
  // True when the server closes the connection (after any answer) within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // Waits for the reader first, so that two threads do not read the same socket. The limit
    // therefore counts from the end of the answer and not from the call.
    Answer();
    pollfd p{fd_, POLLIN, 0};
    char b;
    // An orderly close makes the socket readable with recv returning 0. Extra data returns 1 and a
    // reset returns -1, and both count as false. The poll goes first so that recv cannot block.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd_, &b, 1, 0) == 0;
  }

 private:
  int fd_;
  std::thread reader_;
  support::Response answer_;
};

// The length is computed from the body: sleepCall(2) sends {"params":[2]} with a Content-Length of
// 14.
std::string sleepCall(int seconds) {
  std::string body = "{\"params\":[" + std::to_string(seconds) + "]}";
  return "POST /1/example/sleep HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// True when connections to the port are refused within the limit (the listener closes a moment
// after the drain begins).
bool refusesWithin(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = support::Connect(port);
    if (fd < 0) return true;
    ::close(fd);
    // The deadline is checked after the attempt, so at least one connection is tried even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Steps over one final newline and then searches backwards for the one before it. For "a\nb\n",
// end is 3, the search finds index 1 and the result is "b". An empty log gives an empty string.
std::string lastLine(const std::string& log) {
  size_t end = log.size() && log.back() == '\n' ? log.size() - 1 : log.size();
  size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
  return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

struct StopCase {
  std::string name;
  int signal;
  int callSeconds;                        // a sleep call in flight when the signal comes; 0 for none
  int secondSignal;                       // sent 300 ms after the first; 0 for none
  int status;                             // the exit status
  bool answered;                          // whether the call in flight gets its answer
  std::string start;                      // the log line when the drain starts
  std::string end;                        // the last log line
  std::chrono::milliseconds least, most;  // how long after the (last) signal the process ends
};

// googletest finds this function through the argument's namespace and prints the case's name
// instead of the bytes of the structure.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, DrainsThenExits) {
  using namespace std::chrono_literals;
  const auto& c = GetParam();
  support::Server s;
  // Idle keep-alive connections on both listeners, each after one answered request.
  PendingRequest idlePublic(s.port, "GET /1/example/dazevo.json HTTP/1.1\r\nHost: x\r\n\r\n");
  PendingRequest idleAdmin(s.adminPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idlePublic.Answer().status, 200);
  ASSERT_EQ(idleAdmin.Answer().status, 200);
  std::optional<PendingRequest> call;
  if (c.callSeconds > 0) {
    call.emplace(s.port, sleepCall(c.callSeconds));
    ASSERT_TRUE(call->Sent());
    std::this_thread::sleep_for(300ms);  // the call is running
  }

  s.Signal(c.signal);
  auto signalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(idlePublic.ClosedWithin(2s)) << "an idle connection stays open";
  EXPECT_TRUE(idleAdmin.ClosedWithin(2s)) << "an idle admin connection stays open";
  if (c.callSeconds > 0) {
    EXPECT_TRUE(refusesWithin(s.port, 1s)) << "the public listener still accepts";
    EXPECT_TRUE(refusesWithin(s.adminPort, 1s)) << "the admin listener still accepts";
  }
  if (c.secondSignal) {
    std::this_thread::sleep_for(300ms);
    s.Signal(c.secondSignal);
    signalled = std::chrono::steady_clock::now();
  }
  auto status = s.Wait(c.most + 2s);
  auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << s.Log();
  EXPECT_EQ(*status, c.status) << s.Log();
  EXPECT_GE(took, c.least);
  EXPECT_LE(took, c.most);
  if (call) {
    const auto& r = call->Answer();
    if (c.answered) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"result\":null}\n");
      EXPECT_EQ(r.Header("Connection"), "close");
    } else {
      EXPECT_EQ(r.status, 0) << r.statusLine;
    }
  }
  std::string log = s.Log();
  EXPECT_NE(log.find("zedorazed: " + c.start + "\n"), std::string::npos) << log;
  EXPECT_EQ(lastLine(log), "zedorazed: " + c.end) << log;
}

// A proxy keeps sending on the idle connections it holds until it learns that the instance is
// gone: within the first second of the drain a request on an idle connection, however long it
// was idle, is answered (with "Connection: close") instead of meeting a closed connection.
TEST(Stop, IdleConnectionServesAtTheDrainsStart) {
  using namespace std::chrono_literals;
  support::Server s;
  const std::string get = "GET /1/example/dazevo.json HTTP/1.1\r\nHost: x\r\n\r\n";
  int fd = support::Connect(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  ASSERT_EQ(support::Receive(fd, 5s).status, 200);
  std::this_thread::sleep_for(500ms);  // idle well past a moment after its answer
  s.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);  // the drain has begun
  EXPECT_TRUE(refusesWithin(s.port, 1s)) << "the listener still accepts";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  auto r = support::Receive(fd, 5s);
  EXPECT_EQ(r.status, 200) << "the request on the idle connection was lost";
  EXPECT_EQ(r.Header("Connection"), "close");
  ::close(fd);
  auto status = s.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << s.Log();
}

using namespace std::chrono_literals;
// A drain that runs its course exits with 0, even when the period runs out on an unfinished
// request; only a second signal gives 1. Calls of 30 seconds are used where the request must
// outlast the ten-second period, calls of 1 or 2 seconds where it must finish within it.
INSTANTIATE_TEST_SUITE_P(
    Table, StopTest,
    ::testing::Values(StopCase{"IdleServerStopsAtOnce", SIGTERM, 0, 0, 0, false,
                               "received SIGTERM: draining, up to 10s for the requests in flight",
                               "drained: all requests finished", 0ms, 2s},
                      StopCase{"CallInFlightIsAnswered", SIGTERM, 2, 0, 0, true,
                               "received SIGTERM: draining, up to 10s for the requests in flight",
                               "drained: all requests finished", 1s, 5s},
                      StopCase{"InterruptDrainsToo", SIGINT, 1, 0, 0, true,
                               "received SIGINT: draining, up to 10s for the requests in flight",
                               "drained: all requests finished", 300ms, 4s},
                      StopCase{"PeriodRunsOut", SIGTERM, 30, 0, 0, false,
                               "received SIGTERM: draining, up to 10s for the requests in flight",
                               "drain period ran out with 1 request still running", 9s, 15s},
                      StopCase{"SecondSignalEndsAtOnce", SIGTERM, 30, SIGTERM, 1, false,
                               "received SIGTERM: draining, up to 10s for the requests in flight",
                               "received SIGTERM during the drain: exiting with 1 request still running", 0ms, 2s},
                      StopCase{"InterruptDuringTheDrain", SIGINT, 30, SIGINT, 1, false,
                               "received SIGINT: draining, up to 10s for the requests in flight",
                               "received SIGINT during the drain: exiting with 1 request still running", 0ms, 2s}),
    [](const auto& info) { return info.param.name; });

// ---- Hostile clients ------------------------------------------------------------------------

// What came back on one connection: the answers in order, and whether the server closed it.
struct Exchange {
  std::vector<support::Response> answers;
  // Stays false when the connection could not be opened or when the server was still holding it at
  // the deadline.
  bool closed = false;
  std::string rest;  // bytes that did not parse as an answer
};

// headFirst: the first answer is to a HEAD request, and has no body whatever its fields say.
Exchange talk(int port, const std::string& raw, bool headFirst = false) {
  Exchange ex;
  int fd = support::Connect(port);
  if (fd < 0) return ex;
  for (size_t off = 0; off < raw.size();) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ex.closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  for (support::Response r; support::ParseResponse(got, r, headFirst && ex.answers.empty());) ex.answers.push_back(r);
  ex.rest = got;
  return ex;
}

// A request after the case's bytes on the same connection: answered only when the server kept
// the framing; it asks the server to close after it.
const std::string kProbe = "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// rangeOfParts(3) gives "bytes=0-0,0-0,0-0". Each further part adds 4 bytes to the first 9, so
// 200000 parts make a value of 800005 bytes.
std::string rangeOfParts(int n) {
  std::string s = "bytes=0-0";
  for (int i = 1; i < n; i++) s += ",0-0";
  return s;
}

// Each case is sent with the probe behind it. A case that keeps the connection gets its own
// answer and then the probe's (200); a case that closes gets its answer and nothing more, so a
// body read as the next request shows up as a second answer.
TEST(HostileClients, AnswersAndFraming) {
  // kInSync means that the server knew where the request ended and goes on to the next one;
  // kClosed means that it must give up the connection.
  enum Then { kInSync, kClosed };
  // Oversized headers expect 431, and ambiguous or malformed framing 400. A gzip coding before a
  // final chunked expects 501, since the end of that body could be found but the coding is not
  // supported. Some cases hold a probe of their own, so two follow the request there; if the
  // server read on, more than one answer would come back.
  struct C {
    std::string name;
    std::string raw;
    int status;
    Then then;
  } cases[] = {
      {"long header value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n", 431, kClosed},
      {"long header name", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": 1\r\n\r\n", 431, kClosed},
      {"range of 200000 parts", "GET /index.html HTTP/1.1\r\nHost: x\r\nRange: " + rangeOfParts(200000) + "\r\n\r\n",
       431, kClosed},
      {"coding gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kProbe, 400, kClosed},
      {"coding foo", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo\r\n\r\n" + kProbe, 400, kClosed},
      {"empty coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + kProbe, 400, kClosed},
      {"chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + kProbe, 400,
       kClosed},
      {"chunked in two fields then gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + kProbe, 400,
       kClosed},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       kClosed},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, kClosed},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       kInSync},
      {"chunked, case folded", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200,
       kInSync},
      {"length and coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, kClosed},
      {"coding and length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, kClosed},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       kClosed},
      {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\nab", 400, kClosed},
      {"length with sign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab", 400, kClosed},
      {"length body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 200, kInSync},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, kClosed},
      {"host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, kClosed},
      {"host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, kClosed},
      {"host with a bad port", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400, kClosed},
      {"host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, kClosed},
      {"host IPv6 and port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, kInSync},
      {"host name and port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", 200, kInSync},
      {"host with every mark a name may hold", "GET / HTTP/1.1\r\nHost: a-b._~%21!$&'()*+,;=:80\r\n\r\n", 200, kInSync},
      {"host beyond ASCII", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", 400, kClosed},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, kInSync},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, kInSync},
      {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, kInSync},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400, kClosed},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400, kClosed},
      {"bare LF in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\nb\r\n\r\n", 400, kClosed},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400, kClosed},
      {"bare CR line ends", "GET / HTTP/1.1\rHost: x\r\r", 400, kClosed},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400,
       kClosed},
      {"chunk size overflows",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000000001\r\na\r\n0\r\n\r\n", 400,
       kClosed},
      {"negative chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\na\r\n0\r\n\r\n",
       400, kClosed},
      {"chunk longer than its size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", 400, kClosed},
  };
  // One server takes all cases in turn, so lasting damage from one shows up in those after it and
  // in the checks at the end.
  support::Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = talk(s.port, c.raw + kProbe);
    // An assertion because the next line reads the first answer. The message tells a server that
    // stayed silent from one that has died.
    ASSERT_FALSE(ex.answers.empty()) << "no answer; server running: " << s.Running();
    EXPECT_EQ(ex.answers[0].status, c.status);
    // Expected in both groups: where the framing held, it is the probe's own "Connection: close"
    // that ends the connection.
    EXPECT_TRUE(ex.closed);
    if (c.then == kInSync) {
      // Must stop the case when the second answer is absent, because it is read on the next line.
      ASSERT_EQ(ex.answers.size(), 2u);
      EXPECT_EQ(ex.answers[1].status, 200);
    } else {
      EXPECT_EQ(ex.answers.size(), 1u);
      EXPECT_EQ(ex.answers[0].Header("Connection"), "close");
    }
    EXPECT_EQ(ex.rest, "");
  }
  EXPECT_TRUE(s.Running());
  EXPECT_EQ(support::Get(s.port, "/").status, 200);
}

// A write to a connection the peer has reset raises SIGPIPE unless the process ignores it; sendfile
// has no flag to suppress it, so the server must ignore the signal process-wide.
// A head that fails its checks is refused as soon as it is read, whatever way the request would
// be read: no "100 Continue" goes out and its body is not waited for.
TEST(HostileClients, AHeadThatFailsItsChecksIsRefusedBeforeItsBody) {
  struct C {
    std::string name, head, body;
  } cases[] = {
      {"no Host, expecting to continue",
       "POST /1/example/echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
       "400 Bad Request: missing required Host header"},
      {"no Host, a chunked body to come", "POST /1/example/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request: missing required Host header"},
      {"a target without a path, expecting to continue",
       "POST nopath HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n", "400 Bad Request"},
      {"a target without a path, a length to come", "POST nopath HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n",
       "400 Bad Request"},
  };
  support::Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = talk(s.port, c.head);
    ASSERT_EQ(ex.answers.size(), 1u) << ex.rest;
    EXPECT_EQ(ex.answers[0].status, 400);
    EXPECT_EQ(ex.answers[0].body, c.body);
    EXPECT_TRUE(ex.closed);
  }
}

// A write to a connection the peer has reset raises SIGPIPE unless the process ignores it; sendfile
// has no flag to suppress it, so the server must ignore the signal process-wide.
TEST(HostileClients, SigpipeIsIgnored) {
  support::Server s;
  std::ifstream status("/proc/" + std::to_string(s.Pid()) + "/status");
  std::string line;
  // Stays 0 if the SigIgn line is not found, and the check below then fails.
  uint64_t ignored = 0;
  // The line holds a hexadecimal mask behind its 7-character label; stoull skips the white space
  // between them.
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so SIGPIPE, number 13 on Linux, is bit 12 or 0x1000.
  EXPECT_TRUE(ignored & (uint64_t{1} << (SIGPIPE - 1))) << std::hex << ignored;
}

// Clients that ask for a large file (sent with sendfile) with a tiny receive window and reset the
// connection before reading: every write then meets a closed connection.
// Files larger than the first part that one send takes, from the archive and from a directory,
// whole and in a range, on one kept connection: the rest follows the first part intact.
TEST(LargeFiles, ArriveWhole) {
  TempDir dir;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 7919) >> 8);
  fs::create_directories(dir.path / "assets/web");
  std::ofstream(dir.path / "assets/web/big.bin", std::ios::binary) << big;
  fs::copy_file(ZZ_SOURCE_DIR "/assets/example.json", dir.path / "assets/example.json");
  // The same tree as an archive behind the program.
  std::string zip = (dir.path / "a.zip").string();
  ASSERT_EQ(std::system(
                ("cd '" + (dir.path / "assets").string() + "' && zip -q -0 -r '" + zip + "' web example.json").c_str()),
            0);
  fs::path exe = dir.path / "zedorazed";
  std::ofstream(exe, std::ios::binary) << support::ReadFile(fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin")
                                       << support::ReadFile(zip);
  fs::permissions(exe, fs::perms::owner_all);
  fs::path empty = dir.path / "elsewhere";
  fs::create_directories(empty);
  struct C {
    std::string name, cwd, exe;
  } stores[] = {{"archive", empty.string(), exe.string()},
                {"directory", dir.path.string(), (fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin").string()}};
  for (const auto& st : stores) {
    SCOPED_TRACE(st.name);
    support::Server s({}, st.cwd, st.exe);
    int fd = support::Connect(s.port);
    ASSERT_GE(fd, 0);
    // One after the other on the same connection, each after the answer before it.
    const std::string ranges[] = {"", "Range: bytes=100000-2500000\r\n", ""};
    for (const auto& range : ranges) {
      std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n" + range + "\r\n";
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      auto r = support::Receive(fd);
      if (!range.empty()) {
        EXPECT_EQ(r.status, 206);
        EXPECT_TRUE(r.body == big.substr(100000, 2400001)) << r.body.size();
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == big) << r.body.size();
      }
    }
    ::close(fd);
  }
}

// Clients that ask for a large file (sent with sendfile) with a tiny receive window and reset the
// connection before reading: every write then meets a closed connection.
TEST(HostileClients, ResetDuringALargeAnswerLeavesTheServerRunning) {
  TempDir dir;
  fs::create_directories(dir.path / "assets/web");
  // 4 MiB is far more than the small receive buffer below can take, so the server is still in the
  // middle of sending when the client goes away.
  std::ofstream(dir.path / "assets/web/big.bin") << std::string(4 << 20, 'x');
  fs::copy_file(ZZ_SOURCE_DIR "/assets/example.json", dir.path / "assets/example.json");
  support::Server s({}, dir.path.string(), fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin");
  std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 30; i++) {
    // The socket is built by hand because the receive buffer has to be set before connect in order
    // to limit the window that is offered from the start.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (i % 2) {  // reset at once, or after the first bytes came
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Lingering with a time of zero makes close send a reset and drop any unsent data, in place
      // of the normal orderly shutdown. Even rounds skip this block and close right after sending
      // the request.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  // Gives the server time to run into the failed writes before its state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(s.Running()) << s.Log();
  // HEAD shows that the same file is still served without transferring the 4 MiB.
  EXPECT_EQ(support::Request(s.port, "HEAD", "/big.bin").status, 200);
}

// With every descriptor the public side may take in use, the admin listener still answers, and the
// public listener logs its back-off at most once a second.
TEST(HostileClients, AdminAnswersWhenThePublicSideHoldsEveryDescriptor) {
  // The last argument limits the server's descriptors to 256, fewer than the 400 connections
  // opened below.
  support::Server s({}, "", "", 256);
  std::vector<int> held;
  for (int i = 0; i < 400; i++) {
    int fd = support::Connect(s.port);
    // The kernel completes a connection before the server accepts it, so connecting can succeed
    // beyond the limit. Failures are simply left out. The descriptors have to stay open, as
    // closing them would release the server's side.
    if (fd >= 0) held.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  // Two seconds leave room for several back-off lines if the logging were not limited.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto metrics = support::Get(s.adminPort, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("process_open_fds"), std::string::npos);
  // Whole seconds, rounded down. The upper bound adds 2 for the lost fraction and for a line
  // logged before t0: 2.3 seconds count as 2 and allow up to 4 lines.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  std::string log = s.Log();
  size_t lines = 0;
  // Counts every occurrence by resuming the search one character after the last match.
  for (size_t at = log.find("Accept error"); at != std::string::npos; at = log.find("Accept error", at + 1)) lines++;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<size_t>(seconds + 2)) << log;
  for (int fd : held) ::close(fd);
  // Once they go, the public side serves again.
  auto r = support::Get(s.port, "/");
  EXPECT_EQ(r.status, 200);
}

// ---- Answers as RFC 9110 and 9112 give them ------------------------------------------------

// A field an answer must not have.
const std::string kAbsent =
    "\x01"
    "absent";

struct WireCase {
  std::string name;
  bool admin;  // sent to the admin listener
  std::string raw;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;  // each equal, or kAbsent
  std::optional<std::string> body;                          // the whole body, when given
  std::vector<std::string> inBody;                          // found in the body in this order
};

// Each case is sent with the probe behind it on one connection. The answer to a HEAD request is
// read as a head alone, so that any byte of a body after it shows: either as a second answer that
// does not parse (rest) or in place of the probe's answer. An answer that keeps the connection is
// followed by the probe's.
void checkWireCase(const support::Server& s, const WireCase& c) {
  bool head = c.raw.starts_with("HEAD ");
  auto ex = talk(c.admin ? s.adminPort : s.port, c.raw + kProbe, head);
  ASSERT_FALSE(ex.answers.empty()) << ex.rest;
  const auto& r = ex.answers[0];
  EXPECT_EQ(r.status, c.status);
  for (const auto& [name, value] : c.fields) {
    if (value == kAbsent) {
      EXPECT_FALSE(r.Has(name)) << name << ": " << r.Header(name);
    } else {
      EXPECT_EQ(r.Header(name), value) << name;
    }
  }
  if (c.body) {
    EXPECT_EQ(r.body, *c.body);
  }
  size_t at = 0;
  for (const auto& part : c.inBody) {
    at = r.body.find(part, at);
    ASSERT_NE(at, std::string::npos) << "no " << part << " in order in:\n" << r.body;
    at += part.size();
  }
  size_t answers = r.Header("Connection") == "close" ? 1 : 2;
  ASSERT_EQ(ex.answers.size(), answers);
  if (answers == 2) {  // the probe's file is not on the admin listener
    EXPECT_EQ(ex.answers[1].statusLine, c.admin ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(ex.rest, "");
}

void checkWire(const support::Server& s, const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkWireCase(s, c);
  }
}

// A HEAD answer has no body whatever its status, on either listener and on every way a request is
// refused; OPTIONS * asks about the server as a whole.
TEST(Wire, HeadAnswersHaveNoBody) {
  support::Server s;
  const std::string index = support::Get(s.port, "/index.html").body;
  ASSERT_FALSE(index.empty());
  const std::string size = std::to_string(index.size());
  const std::string allow = "GET, HEAD, POST, OPTIONS";
  std::vector<WireCase> cases = {
      {"HEAD of a file", false, "HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 200, {{"Content-Length", size}}, ""},
      {"HEAD * public", false, "HEAD * HTTP/1.1\r\nHost: x\r\n\r\n", 400, {{"Content-Length", "15"}}, ""},
      {"HEAD * admin", true, "HEAD * HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}, ""},
      {"HEAD, target without a slash", false, "HEAD nopath HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}, ""},
      {"HEAD, path badly escaped", true, "HEAD /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}, ""},
      {"HEAD without Host", false, "HEAD / HTTP/1.1\r\n\r\n", 400, {}, ""},
      {"HEAD, two hosts", false, "HEAD / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, {}, ""},
      {"HEAD, unknown version", false, "HEAD / HTTP/9.9\r\nHost: x\r\n\r\n", 400, {}, ""},
      {"HEAD, field without a colon", true, "HEAD / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400, {}, ""},
      {"HEAD, header over the limit",
       false,
       "HEAD / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       431,
       {},
       ""},
      {"HEAD, coding not decoded",
       false,
       "HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501,
       {},
       ""},
      {"HEAD, body over the limit",
       false,
       "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\n",
       413,
       {},
       ""},
      {"HEAD, not found on admin", true, "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, {}, ""},
      {"HEAD, directory", false, "HEAD /1 HTTP/1.1\r\nHost: x\r\n\r\n", 404, {}, ""},
      {"HEAD, redirect",
       false,
       "HEAD //index.html HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/index.html"}},
       ""},
      {"HEAD, unsatisfiable range",
       false,
       "HEAD /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=999999-\r\n\r\n",
       416,
       {},
       ""},
      {"HEAD, function by HEAD", false, "HEAD /1/example/echo HTTP/1.1\r\nHost: x\r\n\r\n", 405, {}, ""},
      {"OPTIONS * public",
       false,
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Allow", allow}, {"Content-Length", "0"}},
       ""},
      {"OPTIONS * admin", true, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, {{"Allow", allow}}, ""},
      {"OPTIONS * in HTTP/1.0",
       false,
       "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       {{"Allow", allow}},
       ""},
      {"GET * is still refused",
       false,
       "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       400,
       {{"Allow", kAbsent}},
       "400 Bad Request"},
  };
  checkWire(s, cases);
}

// An absolute-form target is its authority, path and query as RFC 3986 splits them, the scheme in
// either case, and is then answered as the same path and query would be.
TEST(Wire, AbsoluteFormTargets) {
  support::Server s;
  const std::string index = support::Get(s.port, "/index.html").body;
  ASSERT_FALSE(index.empty());
  std::vector<WireCase> cases = {
      {"scheme in capitals", false, "GET HTTP://127.0.0.1/index.html HTTP/1.1\r\nHost: x\r\n\r\n", 200, {}, index},
      {"scheme in mixed case", false, "GET hTTpS://127.0.0.1/index.html HTTP/1.1\r\nHost: x\r\n\r\n", 200, {}, index},
      {"slash in the query, empty path",
       false,
       "GET http://127.0.0.1?v=/1/ HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Cache-Control", "public, max-age=2678400"}},
       index},
      {"query after a path",
       false,
       "GET http://127.0.0.1/index.html?v=2/3 HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Cache-Control", "public, max-age=2678400"}},
       index},
      {"no path",
       false,
       "GET http://127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Cache-Control", "no-cache, max-age=0"}},
       index},
      {"port and user info in the authority",
       false,
       "GET http://u@127.0.0.1:80/index.html HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {},
       index},
      {"subtree root redirects",
       false,
       "GET Http://h/1/example?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/1/example/?a=b"}},
       std::nullopt},
      {"other scheme", false, "GET ftp://127.0.0.1/index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}, std::nullopt},
  };
  checkWire(s, cases);
}

// A redirect to the clean path keeps the query, percent-encoded where a URL cannot hold its bytes,
// and its page holds the URL as HTML text: nothing of the request reaches the page as markup.
TEST(Wire, RedirectsEscapeWhatTheyReflect) {
  support::Server s;
  auto page = [](const std::string& href) { return "<a href=\"" + href + "\">Moved Permanently</a>.\n\n"; };
  const std::string script = "/index.html?%22%3E%3Cscript%3Ealert(1)%3C/script%3E";
  std::vector<WireCase> cases = {
      {"markup in the query",
       false,
       "GET //index.html?\"><script>alert(1)</script> HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", script}, {"Content-Type", "text/html; charset=utf-8"}},
       page(script)},
      {"ampersand and apostrophes",
       false,
       "GET //index.html?a=1&b='c' HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/index.html?a=1&b=%27c%27"}},
       page("/index.html?a=1&amp;b=%27c%27")},
      {"bytes beyond ASCII in the query",
       false,
       "GET //index.html?v=\xff\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/index.html?v=%FF%C3%A9"}},
       page("/index.html?v=%FF%C3%A9")},
      {"escapes in the query stay",
       false,
       "GET //index.html?v=%41%2 HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/index.html?v=%41%2"}},
       page("/index.html?v=%41%2")},
      {"ampersand in the path",
       false,
       "GET /1/./a&b HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/1/a&b"}},
       page("/1/a&amp;b")},
      {"markup in the path",
       false,
       "GET /1/./%22%3E%3Cb%3E%C3%A9 HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/1/%22%3E%3Cb%3E%C3%A9"}},
       page("/1/%22%3E%3Cb%3E%C3%A9")},
      {"subtree root with a query",
       true,
       "GET /debug/pprof?a=<b> HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       {{"Location", "/debug/pprof/?a=%3Cb%3E"}},
       page("/debug/pprof/?a=%3Cb%3E")},
  };
  checkWire(s, cases);
}

// The parts of a multipart answer follow the order of the ranges asked for, a merged part in the
// place of its first range; a unit other than "bytes" (in any case) leaves the Range ignored, as do
// methods other than GET and HEAD.
TEST(Wire, RangesAsAsked) {
  support::Server s;
  const std::string index = support::Get(s.port, "/index.html").body;
  ASSERT_GT(index.size(), 30u);
  const std::string size = std::to_string(index.size()), last = std::to_string(index.size() - 1);
  auto get = [](const std::string& method, const std::string& range) {
    return method + " /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nRange: " + range + "\r\n\r\n";
  };
  auto part = [&](const std::string& from, const std::string& to) {
    return "\r\nContent-Range: bytes " + from + "-" + to + "/" + size + "\r\n";
  };
  const std::string multipart = "multipart/byteranges; boundary=";
  std::vector<WireCase> cases = {
      {"suffix first",
       false,
       get("GET", "bytes=-1,0-0"),
       206,
       {},
       std::nullopt,
       {part(last, last), index.substr(index.size() - 1), part("0", "0"), index.substr(0, 1)}},
      {"merged in the place of its first range",
       false,
       get("GET", "bytes=10-19,0-4,15-24"),
       206,
       {},
       std::nullopt,
       {part("10", "24"), index.substr(10, 15), part("0", "4"), index.substr(0, 5)}},
      {"merged range asked second",
       false,
       get("GET", "bytes=20-29,0-4,3-7"),
       206,
       {},
       std::nullopt,
       {part("20", "29"), part("0", "7")}},
      {"in order already",
       false,
       get("GET", "bytes=0-0,-1"),
       206,
       {},
       std::nullopt,
       {part("0", "0"), part(last, last)}},
      {"all merged into one",
       false,
       get("GET", "bytes=5-9,0-5"),
       206,
       {{"Content-Range", "bytes 0-9/" + size}},
       index.substr(0, 10)},
      {"unit in capitals",
       false,
       get("GET", "Bytes=0-1"),
       206,
       {{"Content-Range", "bytes 0-1/" + size}},
       index.substr(0, 2)},
      {"unit in capitals, HEAD",
       false,
       get("HEAD", "BYTES=0-1"),
       206,
       {{"Content-Range", "bytes 0-1/" + size}, {"Content-Length", "2"}},
       ""},
      {"other unit",
       false,
       get("GET", "items=0-1"),
       200,
       {{"Content-Range", kAbsent}, {"Content-Length", size}},
       index},
      {"other unit past the end", false, get("GET", "items=999999-"), 200, {{"Content-Range", kAbsent}}, index},
      {"POST", false, get("POST", "bytes=0-1"), 200, {{"Content-Range", kAbsent}}, index},
      {"POST, range past the end", false, get("POST", "bytes=999999-"), 200, {{"Content-Range", kAbsent}}, index},
      {"DELETE", false, get("DELETE", "bytes=0-1,3-4"), 200, {{"Content-Range", kAbsent}}, index},
      {"no unit", false, get("GET", "0-1"), 416, {}, "invalid range\n"},
      {"space in the unit", false, get("GET", "by tes=0-1"), 416, {}, "invalid range\n"},
  };
  checkWire(s, cases);
  // The multipart answers are typed so.
  auto r = support::Get(s.port, "/index.html", "Range: bytes=-1,0-0\r\n");
  EXPECT_EQ(r.Header("Content-Type").substr(0, multipart.size()), multipart);
}

// t in the strftime format fmt, in UTC and the C locale's English names.
std::string utcText(time_t t, const char* fmt) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

constexpr const char* kIMF = "%a, %d %b %Y %H:%M:%S GMT";
constexpr const char* kRFC850 = "%A, %d-%b-%y %H:%M:%S GMT";
constexpr const char* kAsctime = "%a %b %e %H:%M:%S %Y";

// January 2nd, 18:21:22 UTC, years after the current one.
time_t yearsAhead(int years) {
  std::tm tm{};
  time_t now = time(nullptr);
  gmtime_r(&now, &tm);
  tm.tm_year += years;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 18;
  tm.tm_min = 21;
  tm.tm_sec = 22;
  return timegm(&tm);
}

// A conditional field whose value is not an HTTP date is ignored, in each of the three fields that
// take one; the three forms are matched exactly, and a two-digit year read as RFC 9110 reads it.
TEST(Wire, ConditionalDatesAreExact) {
  support::Server s;
  auto whole = support::Get(s.port, "/index.html");
  const std::string& index = whole.body;
  const std::string lm = whole.Header("Last-Modified");
  ASSERT_EQ(lm.size(), 29u) << lm;
  std::tm lmTm{};
  ASSERT_TRUE(strptime(lm.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &lmTm));
  const time_t modified = timegm(&lmTm);
  const time_t later = yearsAhead(10);  // after the file's time, whose dates give 304
  ASSERT_GT(later, modified);
  const std::string imf = utcText(later, kIMF);  // as "Fri, 02 Jan 2037 18:21:22 GMT"
  auto with = [](const std::string& field, const std::string& value, const std::string& more = "") {
    return "GET /index.html HTTP/1.1\r\nHost: x\r\n" + field + ": " + value + "\r\n" + more + "\r\n";
  };
  auto ims = [&](const std::string& value) { return with("If-Modified-Since", value); };
  auto ius = [&](const std::string& value) { return with("If-Unmodified-Since", value); };
  auto ifRange = [&](const std::string& value) { return with("If-Range", value, "Range: bytes=0-0\r\n"); };
  auto replaced = [](std::string text, size_t at, const std::string& by) { return text.replace(at, by.size(), by); };
  const std::string before = "Sat, 01 Jan 2000 00:00:00 GMT";  // before the file's time: 412
  std::vector<WireCase> cases = {
      {"IMS date", false, ims(imf), 304, {}, ""},
      {"IMS, not a day name", false, ims(replaced(imf, 0, "Xyz")), 200, {}, index},
      {"IMS, day name in lower case", false, ims(std::string(1, char(imf[0] | 0x20)) + imf.substr(1)), 200, {}, index},
      {"IMS, dashes for spaces",
       false,
       ims(replaced(replaced(replaced(replaced(imf, 4, "-"), 7, "-"), 11, "-"), 16, "-")),
       200,
       {},
       index},
      {"IMS, short day name in the RFC 850 form",
       false,
       ims(imf.substr(0, 3) + utcText(later, kRFC850).substr(utcText(later, kRFC850).find(','))),
       200,
       {},
       index},
      {"IMS, RFC 850 form", false, ims(utcText(later, kRFC850)), 304, {}, ""},
      {"IMS, asctime form", false, ims(utcText(later, kAsctime)), 304, {}, ""},
      {"IMS, asctime form without the day's space",
       false,
       ims(utcText(later, "%a %b ") + std::to_string(2) + utcText(later, " %H:%M:%S %Y")),
       200,
       {},
       index},
      {"IMS, two spaces", false, ims(replaced(imf, 4, " ").insert(4, " ")), 200, {}, index},
      {"IMS, other zone", false, ims(replaced(imf, 26, "UTC")), 200, {}, index},
      {"IMS, hour of one digit",
       false,
       ims(utcText(later, "%a, %d %b %Y ") + "8" + utcText(later, ":%M:%S GMT")),
       200,
       {},
       index},
      {"IMS, leap second", false, ims(utcText(later, "%a, %d %b %Y 23:59:60 GMT")), 304, {}, ""},
      {"IMS, two-digit year 46 years ahead", false, ims(utcText(yearsAhead(46), kRFC850)), 304, {}, ""},
      {"IMS, two-digit year 60 years ahead is 40 years ago",
       false,
       ims(utcText(yearsAhead(60), kRFC850)),
       200,
       {},
       index},
      {"IUS date", false, ius(before), 412, {}, ""},
      {"IUS, not a day name", false, ius(replaced(before, 0, "Xyz")), 200, {}, index},
      {"IUS, dashes for spaces", false, ius("Sat,-01-Jan-2000-00:00:00 GMT"), 200, {}, index},
      {"IUS, short day name in the RFC 850 form", false, ius("Sat, 01-Jan-00 00:00:00 GMT"), 200, {}, index},
      {"IUS, RFC 850 form", false, ius("Saturday, 01-Jan-00 00:00:00 GMT"), 412, {}, ""},
      {"If-Range date",
       false,
       ifRange(lm),
       206,
       {{"Content-Range", "bytes 0-0/" + std::to_string(index.size())}},
       index.substr(0, 1)},
      {"If-Range in the RFC 850 form", false, ifRange(utcText(modified, kRFC850)), 206, {}, index.substr(0, 1)},
      {"If-Range, not a day name", false, ifRange(replaced(lm, 0, "Xyz")), 200, {{"Content-Range", kAbsent}}, index},
      {"If-Range, dashes for spaces",
       false,
       ifRange(replaced(replaced(lm, 4, "-"), 16, "-")),
       200,
       {{"Content-Range", kAbsent}},
       index},
  };
  checkWire(s, cases);
}

}  // namespace
