// zedorazed: serves the documentation app and the example API on the public listener, and
// metrics, build information and profiling on the admin listener.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/build.h"
#include "base/flags.h"
#include "base/log.h"
#include "http/http.h"
#include "server/serve_asset.h"
#include "zipshelf/zipshelf.h"

#if defined(ZZ_WITH_DAZEVO) && defined(ZZ_WITH_EXAMPLE) && defined(ZZ_WITH_VOVOVOVAR)
#define ZZ_HAVE_PROTOCOL 1
#include "dazevo/dazevo.h"
#include "example/example.h"
#include "vovovovar/vovovovar.h"
#endif
#if defined(ZZ_WITH_DAZEVOPROM) && defined(ZZ_WITH_METRICS)
#define ZZ_HAVE_METRICS 1
#include "dazevoprom/dazevoprom.h"
#include "metrics/metrics.h"
#endif
#ifdef ZZ_WITH_RUNINFO
#define ZZ_HAVE_RUNINFO 1
#include "runinfo/runinfo.h"
#endif
#ifdef ZZ_WITH_DEBUG
#define ZZ_HAVE_DEBUG 1
#include "debug/pprof.h"  // not debug/debug.h: libstdc++ includes <debug/debug.h>
#endif

namespace {

// Options and the process-wide objects, created once and kept for the life of the process.
std::string baseURL, listenAddr, adminListenAddr;
std::shared_ptr<zipshelf::FileSystem> assets;

void writeErr(const std::string& s) {
  if (::write(2, s.data(), s.size()) < 0) return;
}

// The start-up error check: logs the action and the error and exits with status 1.
[[maybe_unused]] void check(const base::Err& err, const std::string& action) {
  if (!err) return;
  base::Log(action + ": " + err.Text() + "\n");
  std::exit(1);
}

// A pass-through stage in front of the example API; its artificial delay is zero.
constexpr std::chrono::milliseconds kDelay{0};
[[maybe_unused]] http::Handler delay(http::Handler fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    if (kDelay.count() > 0) http::Blocking([] { std::this_thread::sleep_for(kDelay); });
    fn(w, r);
  };
}

// What the program sets up before main start-up, in order: the platform's debug routes and the
// metrics registry, the asset store, the options and "/info". The example API's request counter
// is a process-wide atomic that needs no start.
void staticInit(base::FlagSet& flags) {
#ifdef ZZ_HAVE_DEBUG
  debug::Register(http::DefaultServeMux());
#endif
#ifdef ZZ_HAVE_METRICS
  metrics::DefaultRegistry();
#endif
  assets = zipshelf::Init("assets");
  flags.String(&baseURL, "baseurl", "http://localhost:8080", "URL at which zedorazed will be reachable.");
  flags.String(&listenAddr, "addr", "localhost:8080", "address to serve zedorazed on");
  flags.String(&adminListenAddr, "admin-addr", "localhost:8081",
               "address to serve admin endpoints on like prometheus metrics and pprof");
#ifdef ZZ_HAVE_RUNINFO
  http::DefaultServeMux().Handle(
      "/info", runinfo::NewHandler(runinfo::CodeVersion{build::kCommitHash, build::kTag, build::kBranch, build::kVersion},
                                   nullptr));
#endif
}

#ifdef ZZ_HAVE_PROTOCOL
std::shared_ptr<vovovovar::Section> loadDocs() {
  auto doc = std::make_shared<vovovovar::Section>();
  auto [file, err] = assets->Open("/example.json");
  check(err, "opening dazevo docs");
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    auto [n, rerr] = file->Read(std::span<char>(buf, sizeof buf));
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (rerr == base::ErrEOF) break;
    check(rerr, "opening dazevo docs");
    if (n <= 0) break;
  }
  check(vovovovar::Decode(text, *doc), "parsing dazevo docs");
  check(file->Close(), "closing dazevo docs after parsing");
  return doc;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argc > 0 ? argv[0] : "zedorazed");
  staticInit(flags);

  base::SetLogPrefix("zedorazed: ");
  const std::string invocation = argc > 0 ? argv[0] : "zedorazed";
  flags.SetUsage([&] { writeErr("usage: " + invocation + " [flags]\n" + flags.Defaults()); });
  switch (flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case base::FlagSet::Result::help: return 0;
    case base::FlagSet::Result::error: return 2;
    case base::FlagSet::Result::ok: break;
  }
  if (!flags.Args().empty()) {
    flags.Usage();
    return 2;
  }

  http::ServeMux mux;
  mux.Handle("/", server::ServeAsset(assets));

#ifdef ZZ_HAVE_PROTOCOL
  auto doc = loadDocs();
  dazevo::HandlerOpts opts;
#ifdef ZZ_HAVE_METRICS
  auto [collector, cerr] = dazevoprom::NewCollector("zedorazed", nullptr);
  check(cerr, "creating dazevo prometheus collector");
  opts.Collector = collector.release();  // lives as long as the process
#endif
  auto [exampleHandler, herr] = dazevo::NewHandler("/1/example/", build::kVersion, example::Example{}, doc, &opts);
  check(herr, "making dazevo handler");
  mux.Handle("/1/example/", delay(exampleHandler));
#endif

#ifdef ZZ_HAVE_METRICS
  http::DefaultServeMux().Handle("/metrics", metrics::Handler());
#endif

  base::Log("zedorazed, version " + std::string(build::kVersion) + ", listening on " + listenAddr + " (public) and " +
            adminListenAddr + " (admin), open " + baseURL);

  std::thread([] {
    base::Err err = http::ListenAndServe(adminListenAddr, http::DefaultServeMux().AsHandler());
    base::Log(err.Text());
    std::exit(1);
  }).detach();

  base::Err err = http::ListenAndServe(listenAddr, mux.AsHandler());
  base::Log(err.Text());
  std::exit(1);
}
