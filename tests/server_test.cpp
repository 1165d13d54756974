// The server process end to end: options, start-up, listeners, static assets and the admin routes,
// against the real executable on free loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

const std::string kUsage =
    "usage: " ZZ_SERVER
    " [flags]\n"
    "  -addr string\n    \taddress to serve zedorazed on (default \"localhost:8080\")\n"
    "  -admin-addr string\n    \taddress to serve admin endpoints on like prometheus metrics and pprof (default "
    "\"localhost:8081\")\n"
    "  -baseurl string\n    \tURL at which zedorazed will be reachable. (default \"http://localhost:8080\")\n";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zz-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// ---- Command line ---------------------------------------------------------------------------

struct OptionCase {
  std::string name;
  std::vector<std::string> args;
  int status;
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
  EXPECT_EQ(run.err.substr(run.err.size() - c.err.size()), c.err);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionsTest,
    ::testing::Values(OptionCase{"Help", {"-h"}, 0, kUsage}, OptionCase{"LongHelp", {"--help"}, 0, kUsage},
                      OptionCase{"Unknown", {"-port", "1"}, 2, "flag provided but not defined: -port\n" + kUsage},
                      OptionCase{"MissingValue", {"-addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
                      OptionCase{"ThreeDashes", {"---addr", "x"}, 2, "bad flag syntax: ---addr\n" + kUsage},
                      OptionCase{"EqualsFirst", {"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
                      OptionCase{"LeftOver", {"-addr", "127.0.0.1:1", "extra"}, 2, kUsage}),
    [](const auto& info) { return info.param.name; });

TEST(Startup, BannerShowsTheOptionsAsGiven) {
  support::Server s({"-baseurl", "not a url at all"});
  std::string want = "zedorazed: zedorazed, version 0.0.11, listening on 127.0.0.1:" + std::to_string(s.port) +
                     " (public) and 127.0.0.1:" + std::to_string(s.adminPort) + " (admin), open not a url at all\n";
  EXPECT_NE(s.Log().find(want), std::string::npos) << s.Log();
}

TEST(Startup, AddressInUseEndsTheProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto run = support::RunProcess(
      {ZZ_SERVER, "-addr", busy, "-admin-addr", "127.0.0.1:" + std::to_string(support::FreePort())});
  ::close(fd);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("zedorazed: zedorazed, version 0.0.11, listening on " + busy), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zedorazed: listen tcp " + busy + ": bind: address already in use\n"), std::string::npos)
      << run.err;
}

TEST(Startup, WithoutArchiveFallsBackToTheAssetsDirectory) {
  TempDir dir;
  fs::create_directories(dir.path / "assets/web/1");
  std::ofstream(dir.path / "assets/web/index.html") << "<p>local</p>";
  fs::copy_file(ZZ_SOURCE_DIR "/assets/example.json", dir.path / "assets/example.json");
  std::ofstream(dir.path / "secret.txt") << "do not serve";
  support::Server s({}, dir.path.string(), fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin");
  // The line comes before the log prefix is set: it carries the local date and time instead.
  std::string log = s.Log();
  ASSERT_GT(log.size(), 20u);
  std::string stamp = log.substr(0, 20);
  for (char& c : stamp)
    if (c >= '0' && c <= '9') c = 'D';
  EXPECT_EQ(stamp, "DDDD/DD/DD DD:DD:DD ") << log;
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
    auto r = support::Get(s.port, target);
    EXPECT_EQ(r.body.find("do not serve"), std::string::npos) << target;
    EXPECT_TRUE(r.status == 301 || r.status == 404) << target << " " << r.status;
  }
  // A missing file is answered without a log line.
  EXPECT_EQ(s.Log().find("serving asset"), std::string::npos);
}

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
  std::string exe = readFile(ZZ_SERVER);
  ASSERT_GT(exe.size(), 100u);
  fs::path cut = dir.path / "zedorazed";
  std::ofstream(cut, std::ios::binary) << exe.substr(0, exe.size() - 100);
  fs::permissions(cut, fs::perms::owner_all);
  fs::copy(ZZ_SOURCE_DIR "/assets", dir.path / "assets", fs::copy_options::recursive);
  support::Server s({}, dir.path.string(), cut.string());
  EXPECT_NE(s.Log().find("falling back to local directory \"assets\""), std::string::npos) << s.Log();
  EXPECT_EQ(support::Get(s.port, "/").status, 200);
}

// ---- Static assets from the archive ---------------------------------------------------------

class ArchiveServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new support::Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static support::Server* server;
};
support::Server* ArchiveServer::server = nullptr;

TEST_F(ArchiveServer, LandingPage) {
  auto r = support::Get(server->port, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, max-age=0");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.body, readFile(ZZ_SOURCE_DIR "/assets/web/index.html"));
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
  auto r = support::Get(server->port, "/index.html", "Range: bytes=0-9\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, whole.body.substr(0, 10));
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-9/" + std::to_string(whole.body.size()));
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
  EXPECT_EQ(app.body, readFile(ZZ_SOURCE_DIR "/assets/web/1/index.html"));
  EXPECT_EQ(support::Get(server->port, "/1/zedorazed.js").body, readFile(ZZ_SOURCE_DIR "/assets/web/1/zedorazed.js"));
}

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

TEST_F(ArchiveServer, AdminRoutes) {
  for (const char* target : {"/", "/index.html", "/info/", "/nothing"}) {
    auto r = support::Get(server->adminPort, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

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
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(r.Header("Connection"), "close") << c.raw.substr(0, 40);
  }
  EXPECT_EQ(support::Get(server->port, "/").status, 200);
}

// A body over the listener's limit is not read. A function call answers it like its other failures,
// with the protocol's error record and the cross-origin headers, so that a browser can read it;
// everything else gets the plain 413. The connection closes either way.
TEST_F(ArchiveServer, OversizedBodies) {
  const std::string tooLarge = R"({"result":null,"error":{"code":"dazevo:badRequest","message":)"
                               R"("function \"echo\": invalid JSON request body: http: request body too large"}})"
                               "\n";
  const std::string plain = "413 Request Entity Too Large\n";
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
  for (const auto& c : cases) {
    auto r = support::Send(c.admin ? server->adminPort : server->port,
                           c.method + " " + c.target +
                               " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: 1099511627776\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Connection"), "close") << c.method << " " << c.target;
    if (c.target.starts_with("/1/example/")) {
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.target;
      EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type") << c.target;
    }
  }
  EXPECT_EQ(support::Get(server->port, "/").status, 200);
}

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
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  support::Response r1, r2, r3;
  ASSERT_TRUE(support::ParseResponse(got, r1));
  ASSERT_TRUE(support::ParseResponse(got, r2, true));
  ASSERT_TRUE(support::ParseResponse(got, r3));
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r3.status, 404);
  EXPECT_EQ(got, "");
}

TEST_F(ArchiveServer, ExpectContinue) {
  auto r = support::Send(server->port,
                         "POST /index.html HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nabc");
  EXPECT_EQ(r.status, 200);
}

}  // namespace
