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
#include "dazevo/dazevo.h"
#include "dazevoprom/dazevoprom.h"
#include "debug/pprof.h"  // not debug/debug.h: libstdc++ has a header of that name
#include "example/example.h"
#include "http/http.h"
#include "metrics/metrics.h"
#include "runinfo/runinfo.h"
#include "assets/assets.h"
#include "vovovovar/vovovovar.h"
#include "zipshelf/zipshelf.h"

namespace {

// Options and the process-wide objects, created once and kept for the life of the process.
std::string baseURL, listenAddr, adminListenAddr;
std::shared_ptr<zipshelf::FileSystem> assetStore;

void writeErr(const std::string& s) {
  if (::write(2, s.data(), s.size()) < 0) return;
}

// The start-up error check: logs the action and the error and exits with status 1.
void check(const base::Err& err, const std::string& action) {
  if (!err) return;
  base::Log(action + ": " + err.Text() + "\n");
  std::exit(1);
}

// A pass-through stage in front of the example API; its artificial delay is zero.
constexpr std::chrono::milliseconds kDelay{0};
http::Handler delay(http::Handler fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    if (kDelay.count() > 0) http::Blocking([] { std::this_thread::sleep_for(kDelay); });
    fn(w, r);
  };
}

// What the program sets up before main start-up, in order: the platform's debug routes and the
// metrics registry, the asset store, the options and "/info". The example API's request counter
// is a process-wide atomic that needs no start.
void staticInit(base::FlagSet& flags) {
  debug::Register(http::DefaultServeMux());
  metrics::DefaultRegistry();
  assetStore = zipshelf::Init("assets");
  flags.String(&baseURL, "baseurl", "http://localhost:8080", "URL at which zedorazed will be reachable.");
  flags.String(&listenAddr, "addr", "localhost:8080", "address to serve zedorazed on");
  flags.String(&adminListenAddr, "admin-addr", "localhost:8081",
               "address to serve admin endpoints on like prometheus metrics and pprof");
  http::DefaultServeMux().Handle(
      "/info", runinfo::NewHandler(
                   runinfo::CodeVersion{build::kCommitHash, build::kTag, build::kBranch, build::kVersion}, nullptr));
}

std::shared_ptr<vovovovar::Section> loadDocs() {
  auto doc = std::make_shared<vovovovar::Section>();
  auto [file, err] = assetStore->Open("/example.json");
  check(err, "opening dazevo docs");
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    auto [n, rerr] = file->Read(std::span<char>(buf, sizeof buf));
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (rerr == base::ErrEOF) break;
    check(rerr, "parsing dazevo docs");
    if (n <= 0) break;
  }
  check(vovovovar::Decode(text, *doc), "parsing dazevo docs");
  check(file->Close(), "closing dazevo docs after parsing");
  return doc;
}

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

  auto doc = loadDocs();
  dazevo::HandlerOpts opts;
  auto [collector, cerr] = dazevoprom::NewCollector("zedorazed", nullptr);
  check(cerr, "creating dazevo prometheus collector");
  opts.Collector = collector.release();  // lives as long as the process
  auto [exampleHandler, herr] = dazevo::NewHandler("/1/example/", build::kVersion, example::Example{}, doc, &opts);
  check(herr, "making dazevo handler");

  http::ServeMux mux;
  mux.Handle("/", assets::ServeAsset(assetStore));
  mux.HandleOversized("/1/example/", delay(exampleHandler));

  http::DefaultServeMux().Handle("/metrics", metrics::Handler());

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
