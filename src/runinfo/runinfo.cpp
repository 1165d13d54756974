/*
 * Answers HTTP requests with a JSON object that describes the running program. NewHandler encodes
 * the parts that cannot change into JSON text once and keeps them in an InfoHandler shared by all
 * requests. For each request, serve joins those texts with the current time, the host name and the
 * result of the caller's callback. The body is built completely before the status is sent, so a
 * value that cannot be encoded can still become a 500. Nothing here writes to the InfoHandler
 * after NewHandler returns, so concurrent requests read it without a lock.
 */
#include "runinfo/runinfo.h"

#include <gperftools/tcmalloc.h>
#include <openssl/opensslv.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json/value.hpp>
#include <boost/version.hpp>
#include <memory>
#include <vector>

#include "base/build.h"
#include "base/log.h"
#include "base/time.h"
#include "json/json.h"

namespace runinfo {
namespace {

struct Module {
  std::string Path;
  std::string Version;
  std::string Sum;
};

// What the build records about the program: its main module and the libraries it is built from.
struct BuildRecord {
  std::string Path;
  Module Main;
  std::vector<Module> Deps;
};

struct ToolchainVersion {
  std::string Compiler;
  std::string Arch;
  std::string Os;
  std::string Version;
};

// BOOST_VERSION packs three numbers into one: 108300 gives 108300 / 100000 = 1, 1083 % 1000 = 83
// and 108300 % 100 = 0, so "1.83.0".
std::string boostVersion() {
  return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
         std::to_string(BOOST_VERSION % 100);
}

// libstdc++ gives its release number with its date stamp in parentheses, libc++ one plain number,
// and another library an empty string.
std::string stdlibVersion() {
#if defined(_GLIBCXX_RELEASE) && defined(__GLIBCXX__)
  return std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#elif defined(_LIBCPP_VERSION)
  return std::to_string(_LIBCPP_VERSION);
#else
  return "";
#endif
}

std::string stdlibPath() {
#if defined(_LIBCPP_VERSION)
  return "libc++";
#else
  return "libstdc++";
#endif
}

// Sum is left empty for every module. TC_VERSION_PATCH is text, not a number, so it is appended as
// it is, with no dot put before it.
BuildRecord buildRecord() {
  std::string version = *build::kVersion ? build::kVersion : "(devel)";
  return BuildRecord{
      "zedorazed",
      {"zedorazed", version, ""},
      {
          {"boost", boostVersion(), ""},
          {"openssl", OPENSSL_VERSION_STR, ""},
          {"zlib", ZLIB_VERSION, ""},
          {"gperftools", std::to_string(TC_VERSION_MAJOR) + "." + std::to_string(TC_VERSION_MINOR) + TC_VERSION_PATCH,
           ""},
          {stdlibPath(), stdlibVersion(), ""},
#ifdef __GLIBC__
          {"glibc", std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__), ""},
#endif
      }};
}

// The compiler as the build names it ("GNU", "Clang") in its usual lower-case form.
std::string compilerName(std::string_view id) {
  // Needs its own case, since lower-casing alone would give "gnu".
  if (id == "GNU") return "gcc";
  std::string s(id);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void writeModule(json::Writer& w, const Module& m) {
  w.BeginObject();
  w.Member("Path", m.Path);
  w.Member("Version", m.Version);
  w.Member("Sum", m.Sum);
  w.Key("Replace");
  w.Null();
  w.EndObject();
}

// The parts of the answer that are fixed for the life of the process, encoded once.
struct InfoHandler {
  std::string buildInfo;  // JSON text
  std::string toolchain;  // JSON text
  std::string version;    // JSON text
  // May be empty; serve tests it before the call, as calling an empty std::function throws.
  std::function<std::optional<boost::json::value>()> more;
};

std::string hostname() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if gethostname cuts
  // it short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void serve(const InfoHandler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::optional<boost::json::value> more;
  if (h.more) more = h.more();
  std::string host = hostname();
  auto now = base::FormatRFC3339Nano(base::Now());

  std::string body;
  json::Writer jw(body);
  jw.BeginObject();
  jw.Key("BuildInfo");
  jw.Raw(h.buildInfo);
  // A time that cannot be formatted becomes an empty string and does not fail the request.
  jw.Member("Time", now.value_or(""));
  jw.Key("Toolchain");
  jw.Raw(h.toolchain);
  jw.Member("Hostname", host);
  jw.Key("Version");
  jw.Raw(h.version);
  jw.Key("More");
  bool ok = true;
  if (more) {
    ok = jw.Value(*more);
  } else {
    jw.Null();
  }
  // Closed even when More failed, since the body is then thrown away.
  jw.EndObject();
  if (!ok) {
    // A value of more that JSON cannot carry (NaN, infinity): nothing valid can be sent.
    base::Log("writing info: json: unsupported value in More");
    http::Error(w, "500 - Server error", 500);
    return;
  }
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  // The status has already been given as 200 here, so a failed write can only be logged.
  if (auto err = w.Write(body)) base::Log("writing info: " + err.Text());
}

}  // namespace

http::Handler NewHandler(CodeVersion version, std::function<std::optional<boost::json::value>()> more) {
  // Shared ownership lets every copy of the returned handler use the same encoded texts and keeps
  // them alive as long as one copy exists.
  auto h = std::make_shared<InfoHandler>();
  // The record is compiled in, so every build of this program has one.
  const BuildRecord rec = buildRecord();
  json::Writer b(h->buildInfo);
  {
    b.BeginObject();
    b.Member("Path", rec.Path);
    b.Key("Main");
    writeModule(b, rec.Main);
    b.Key("Deps");
    b.BeginArray();
    for (auto& m : rec.Deps) writeModule(b, m);
    b.EndArray();
    b.EndObject();
  }

  // Initialised by position, so the values must follow the field order: Compiler, Arch, Os,
  // Version.
  ToolchainVersion tc{compilerName(build::kCompiler), build::kArch, build::kOs, build::kCompilerVersion};
  json::Writer t(h->toolchain);
  t.BeginObject();
  t.Member("Compiler", tc.Compiler);
  t.Member("Arch", tc.Arch);
  t.Member("Os", tc.Os);
  t.Member("Version", tc.Version);
  t.EndObject();

  json::Writer v(h->version);
  v.BeginObject();
  v.Member("CommitHash", version.CommitHash);
  v.Member("Tag", version.Tag);
  v.Member("Branch", version.Branch);
  v.Member("Full", version.Full);
  v.EndObject();

  h->more = std::move(more);
  return [h](http::ResponseWriter& w, http::Request& r) { serve(*h, w, r); };
}

}  // namespace runinfo
