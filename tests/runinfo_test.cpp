/*
 * Calls the handler made by runinfo::NewHandler directly and checks the JSON record it answers.
 * Each request goes through get, which hands back a Recorder with the status, headers and body.
 * Most checks parse the body, but those on member order, line breaks and escaping look at key
 * lists or the raw text, because comparing parsed objects would hide the difference. The last
 * tests make the write or the encoding fail and read the log from standard error, which
 * captureStderr redirects for the whole process while the handler runs.
 */
#include "runinfo/runinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/build.h"
#include "base/time.h"
#include "recorder.h"
#include "support.h"

namespace {

namespace bj = boost::json;

// The toolchain this test is built with, by the name the build information gives it.
#if defined(__clang__)
constexpr const char* kCompilerName = "clang";
#else
// Anything that is not clang is taken for gcc.
constexpr const char* kCompilerName = "gcc";
#endif

// The members are given by position, in the order of the answer: CommitHash, Tag, Branch, Full.
const runinfo::CodeVersion kVersion{"0123456789abcdef0123456789abcdef01234567", "v0.0.11", "master", "0.0.11"};

support::Recorder get(const http::Handler& h, const std::string& method = "GET", const std::string& target = "/info") {
  support::Recorder w;
  auto r = support::MakeRequest(method, target);
  h(w, r);
  return w;
}

// Whether s matches pattern, where '9' stands for any digit and every other character for itself.
bool shaped(std::string_view s, std::string_view pattern) {
  // Equal lengths are needed before the loop, which uses one index for both strings. "2.10" fits
  // "9.99", while "2.9" and "2.10.1" do not.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

// RFC 3339 with an optional fraction without trailing zeros, and "Z" or a signed offset.
bool rfc3339Nano(std::string_view t) {
  // Nineteen characters of date and time and at least one of zone make twenty. Only the shape is
  // checked here, not whether the month or hour exists.
  if (t.size() < 20 || !shaped(t.substr(0, 19), "9999-99-99T99:99:99")) return false;
  t.remove_prefix(19);
  if (t.starts_with(".")) {
    size_t n = 1;
    while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) n++;
    // n counts the dot as well, so 1 means no digits and more than 10 means more than nine digits.
    // ".5" passes with n = 2; ".50" fails on its last zero.
    if (n == 1 || n > 10 || t[n - 1] == '0') return false;
    t.remove_prefix(n);
  }
  return t == "Z" || ((t.starts_with("+") || t.starts_with("-")) && shaped(t.substr(1), "99:99"));
}

std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> k;
  for (auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST(Info, AnswersGETWithTheSixMembersInOrder) {
  // Without a callback the handler is complete, and "More" is null.
  auto w = get(runinfo::NewHandler(kVersion, nullptr));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_EQ(w.body.find('\n'), w.body.size() - 1);  // compact: one line
  auto v = bj::parse(w.body).as_object();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"BuildInfo", "Time", "Toolchain", "Hostname", "Version", "More"}));
  EXPECT_EQ(v.at("Version"), bj::parse(R"({"CommitHash":"0123456789abcdef0123456789abcdef01234567",)"
                                       R"("Tag":"v0.0.11","Branch":"master","Full":"0.0.11"})"));
  EXPECT_TRUE(v.at("More").is_null());
  // One byte of the zeroed buffer is held back, so the name is terminated even if it is cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(v.at("Hostname").as_string(), host);
  EXPECT_EQ(v.at("Toolchain"), (bj::value{{"Compiler", kCompilerName},
                                          {"Arch", build::kArch},
                                          {"Os", build::kOs},
                                          {"Version", build::kCompilerVersion}}));
  // The comparison above ignores the order of members, so it is checked separately.
  EXPECT_EQ(keys(v.at("Toolchain").as_object()), (std::vector<std::string>{"Compiler", "Arch", "Os", "Version"}));
}

TEST(Info, CarriesTheBuildRecord) {
  auto v = bj::parse(get(runinfo::NewHandler(kVersion, nullptr)).body).as_object();
  const auto& b = v.at("BuildInfo").as_object();
  EXPECT_EQ(keys(b), (std::vector<std::string>{"Path", "Main", "Deps"}));
  EXPECT_EQ(b.at("Path"), "zedorazed");
  EXPECT_EQ(b.at("Main"),
            (bj::value{{"Path", "zedorazed"}, {"Version", build::kVersion}, {"Sum", ""}, {"Replace", nullptr}}));
  // Keyed by path, the checks below do not depend on the order of the dependencies. One that is
  // missing reads as an empty string and fails its check.
  std::map<std::string, std::string> deps;
  for (auto& d : b.at("Deps").as_array()) {
    EXPECT_EQ(keys(d.as_object()), (std::vector<std::string>{"Path", "Version", "Sum", "Replace"}));
    EXPECT_TRUE(d.at("Replace").is_null());
    deps[std::string(d.at("Path").as_string())] = d.at("Version").as_string();
  }
  // The versions are those of the libraries this program runs with.
  EXPECT_EQ(deps["zlib"], zlibVersion());
  // This constant comes from the OpenSSL headers, whereas zlibVersion asks the library itself.
  EXPECT_EQ(deps["openssl"], OPENSSL_VERSION_STR);
  EXPECT_TRUE(shaped(deps["gperftools"], "9.99")) << deps["gperftools"];
  EXPECT_TRUE(shaped(deps["libstdc++"], "99 (99999999)")) << deps["libstdc++"];
  // Boost's as major.minor.patch, of the release whose headers name it "major_minor".
  std::string boostRelease = BOOST_LIB_VERSION;
  std::replace(boostRelease.begin(), boostRelease.end(), '_', '.');
  // This must be fatal: substr below throws when the version is shorter than the prefix. With
  // "1_83" the prefix is "1.83.", and "1.83.0" leaves the patch "0".
  ASSERT_TRUE(deps["boost"].starts_with(boostRelease + ".")) << deps["boost"];
  std::string patch = deps["boost"].substr(boostRelease.size() + 1);
  EXPECT_TRUE(!patch.empty() && patch.size() <= 2 && std::all_of(patch.begin(), patch.end(), ::isdigit))
      << deps["boost"];
}

TEST(Info, TimeIsTheCurrentLocalTimeInRFC3339WithNanoseconds) {
  auto h = runinfo::NewHandler(kVersion, nullptr);
  // Taken before the first request, so the answer's second can be equal or later but not earlier.
  auto before = base::Now();
  auto v1 = bj::parse(get(h).body).as_object();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto v2 = bj::parse(get(h).body).as_object();
  std::string t1(v1.at("Time").as_string()), t2(v2.at("Time").as_string());
  // A fraction, when present, has no trailing zeros; the zone is Z or a signed offset.
  EXPECT_TRUE(rfc3339Nano(t1)) << t1;
  EXPECT_TRUE(rfc3339Nano(t2)) << t2;
  auto p1 = base::ParseRFC3339(t1), p2 = base::ParseRFC3339(t2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->offset, before.offset);
  EXPECT_GE(p1->sec, before.sec);
  EXPECT_LE(p1->sec, before.sec + 5);
  // Seconds and fraction are joined into one count of nanoseconds, since the fraction alone starts
  // again at each full second. The pause between the requests makes the second strictly later.
  EXPECT_GT(p2->sec * 1000000000LL + p2->nsec, p1->sec * 1000000000LL + p1->nsec);
  // Apart from the time, two answers are the same.
  v1.erase("Time");
  v2.erase("Time");
  EXPECT_EQ(v1, v2);
}

TEST(Info, RefusesEveryMethodButGET) {
  auto h = runinfo::NewHandler(kVersion, nullptr);
  // Method names are case-sensitive, so "get" is refused like the others.
  for (const char* m : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    auto w = get(h, m);
    EXPECT_EQ(w.status, 405) << m;
    EXPECT_EQ(w.body, "method not allowed\n") << m;
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8") << m;
  }
  // Query string and body are ignored.
  EXPECT_EQ(get(h, "GET", "/info?x=1").status, 200);
}

TEST(Info, MoreIsCalledForEachRequest) {
  std::atomic<int> calls{0};
  auto h = runinfo::NewHandler(kVersion, [&]() -> std::optional<bj::value> {
    int n = ++calls;
    return bj::value{{"calls", n}, {"html", "<b>&</b>"}};
  });
  get(h);
  auto w = get(h);
  EXPECT_EQ(calls, 2);
  // The raw body is searched because parsing would turn the escapes back into "<", ">" and "&".
  // The slash is not escaped.
  EXPECT_NE(w.body.find(R"("More":{"calls":2,"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"), std::string::npos)
      << w.body;
  // A refused method does not call it.
  get(h, "POST");
  EXPECT_EQ(calls, 2);
}

TEST(Info, MoreReturningNothingGivesNull) {
  // A callback that is present but returns an empty optional gives the same null as no callback.
  auto w = get(runinfo::NewHandler(kVersion, [] { return std::optional<bj::value>(); }));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(bj::parse(w.body).at("More").is_null());
}

TEST(Info, EscapesHTMLSensitiveCharactersInVersions) {
  auto w = get(runinfo::NewHandler({"<a>", "&", "b", "c"}, nullptr));
  EXPECT_NE(w.body.find(R"("Version":{"CommitHash":"\u003ca\u003e","Tag":"\u0026","Branch":"b","Full":"c"})"),
            std::string::npos)
      << w.body;
}

// Standard error of the process while fn runs.
std::string captureStderr(const std::function<void()>& fn) {
  char path[] = "/tmp/runinfo-test-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  // Redirecting the descriptor itself catches output however it is written. fn must return
  // normally, as the descriptor is put back only after it.
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(fd);
  // Opening the file again by path reads from its start, whereas fd stood behind the last byte
  // written.
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return s;
}

TEST(Info, LogsAFailedWrite) {
  // Only Write is replaced; headers and status are still recorded as usual.
  struct Gone : support::Recorder {
    base::Err Write(std::string_view) override { return base::Err::New("write: broken pipe"); }
  };
  auto h = runinfo::NewHandler(kVersion, nullptr);
  std::string log = captureStderr([&] {
    Gone w;
    auto r = support::MakeRequest("GET", "/info");
    h(w, r);
  });
  EXPECT_NE(log.find("writing info: write: broken pipe\n"), std::string::npos) << log;
}

TEST(Info, AValueJSONCannotCarryGivesAServerError) {
  // JSON has no form for NaN, so encoding fails after the callback has succeeded.
  auto h = runinfo::NewHandler(kVersion, [] { return std::optional<bj::value>(bj::value(std::nan(""))); });
  support::Recorder w;
  std::string log = captureStderr([&] {
    auto r = support::MakeRequest("GET", "/info");
    h(w, r);
  });
  // The Recorder keeps the first status, and a Write without one sets 200. Seeing 500 shows that
  // nothing was sent before the encoding failed.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "500 - Server error\n");
  EXPECT_NE(log.find("writing info: "), std::string::npos) << log;
}

}  // namespace
