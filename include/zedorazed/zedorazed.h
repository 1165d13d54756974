// zedorazed: serve a dazevo API from a C++ program with one call.
//
//   struct Hello { dazevo::Immediate<std::string> Greet(std::string name); };
//   BOOST_DESCRIBE_STRUCT(Hello, (), (Greet))
//   int main(int argc, char** argv) {
//     return zedorazed::Serve(argc, argv, Hello{}, {.Name = "hello", .Path = "/1/hello/", .Docs = docs});
//   }
//
// Serve reads the flags -addr, -admin-addr and -baseurl, checks the documentation document against
// the API's functions, and serves until the process is stopped:
// - the public listener (-addr): the API below its base path (descriptor, client script, home page,
//   calls, "_docs"), and the documentation app at "/" (landing page) and "/1/" (the app), whose
//   files this library carries;
// - the admin listener (-admin-addr): "/metrics" (call and process metrics in the Prometheus text
//   format), "/info" (build information), "/debug/pprof/" and "/debug/vars" (profiling);
// - limits and time-outs on both: a 1 MiB request header within 60 s, a 256 MiB body, 60 s without
//   progress while reading or writing, 120 s idle between requests; no time-out while a function runs;
// - the drain: the first SIGTERM or SIGINT stops accepting, answers what is in flight for up to 10 s
//   and exits with status 0; a second one exits at once with status 1.
// It logs to standard error ("<Name>: " and one line per failure), exits with status 2 on a flag
// error and 1 when start-up or a listener fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zedorazed/dazevo.h"
#include "zedorazed/err.h"
#include "zedorazed/vovovovar.h"

namespace zedorazed {

// The library's version, as its CMake package has it; see the README for what each part may change.
inline constexpr int kVersionMajor = 1, kVersionMinor = 0, kVersionPatch = 0;

// What Serve needs beside the API. Every field may be left as it is.
struct ServeOpts {
  // The program's name: the log prefix ("<Name>: "), the first word of the start-up line, the
  // help texts of -addr and -baseurl, and the API label of the call metrics.
  std::string Name = "api";
  // The API's version: the start-up line, the descriptor, "_docs" and "/info".
  std::string Version = "0.0.0";
  // The API's base path; it begins and ends with "/".
  std::string Path = "/1/api/";
  // The documentation document (JSON text). Start-up stops when it disagrees with the API's functions.
  std::string_view Docs;
  // The defaults of the flags -addr, -admin-addr and -baseurl.
  std::string Addr = "localhost:8080", AdminAddr = "localhost:8081", BaseURL = "http://localhost:8080";
  // The start-up line ends with "open" and the documentation app showing the API (true), or the
  // -baseurl value itself (false).
  bool OpenApp = true;
  // The options of the API's protocol handler. Its Collector is the call metrics when left empty.
  dazevo::HandlerOpts Handler;
  // The source revision, tag and branch that "/info" shows (Version is its full version).
  std::string CommitHash, Tag, Branch;
  // Empty: the documentation app's files come from this library. Else the pages, and the
  // documentation as the entry DocsEntry, come from the ZIP archive appended to the executable or,
  // without one, from this directory (after a log line saying so).
  std::string AssetDir;
  std::string DocsEntry;
};

namespace detail {
// The part of Serve that does not depend on the API's type. gatherErr is the function table's error.
int serve(int argc, char** argv, dazevo::detail::FunctionTable table, base::Err gatherErr, const ServeOpts& opts);
}  // namespace detail

// Serves api as described at the top of this file and returns the process's exit status, or does
// not return.
template <class API>
int Serve(int argc, char** argv, API api, const ServeOpts& opts) {
  auto [table, err] = dazevo::detail::gatherAPI(std::move(api));
  return detail::serve(argc, argv, std::move(table), err, opts);
}

}  // namespace zedorazed
