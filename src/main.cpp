// zedorazed: serves the documentation app and the example API on the public listener, and
// metrics, build information and profiling on the admin listener.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "base/build.h"
#include "base/flags.h"
#include "base/log.h"
#include "dazevo/dazevo.h"
#include "dazevoprom/dazevoprom.h"
#include "debug/pprof.h"  // not debug/debug.h: libstdc++ has a header of that name
#include "example/example.h"
#include "http/http.h"
#include "metrics/handler.h"
#include "metrics/metrics.h"
#include "runinfo/runinfo.h"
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

// The stage in front of the example API. Its artificial delay is zero, so it hands each request
// straight to fn.
http::Handler delay(http::Handler fn) { return fn; }

// Stopping. The first SIGTERM or SIGINT drains the listeners (http::Shutdown) for up to the drain
// period and exits with status 0; a second one during the drain exits at once with status 1.
constexpr std::chrono::seconds kDrainPeriod{10};

std::string requestsText(int n) { return std::to_string(n) + (n == 1 ? " request" : " requests"); }

std::string signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Blocks the stop signals in this thread, and so in every thread started after it; a thread of
// its own takes them with sigwait. Called before any other thread starts.
void stopOnSignals() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    static std::atomic<bool> ended{false};
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    base::Log("received " + signalName(sig) + ": draining, up to " + std::to_string(kDrainPeriod.count()) +
              "s for the requests in flight");
    std::thread([] {
      int left = http::Shutdown(kDrainPeriod);
      if (ended.exchange(true)) return;
      base::Log(left == 0 ? std::string("drained: all requests finished")
                          : "drain period ran out with " + requestsText(left) + " still running");
      std::_Exit(0);
    }).detach();
    while (sigwait(&set, &sig) != 0) {
    }
    if (ended.exchange(true)) return;
    base::Log("received " + signalName(sig) + " during the drain: exiting with " +
              requestsText(http::RequestsInFlight()) + " still running");
    std::_Exit(1);
  }).detach();
}

// A listener's end: after the drain began, the drain ends the process; else it is fatal.
[[noreturn]] void listenerEnded(const base::Err& err) {
  if (err == http::ErrServerClosed) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  base::Log(err.Text());
  std::exit(1);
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
  debug::SampleHeapByDefault(argv);
  stopOnSignals();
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
  opts.FooterLinks = {
      {"zedorazed dazevo code", "/1/example/"}, {"dazevo api's", "/1/example/"}, {"zedorazed code", "/"}};
  auto [exampleHandler, herr] = dazevo::NewHandler("/1/example/", build::kVersion, example::Example{}, doc, &opts);
  check(herr, "making dazevo handler");

  http::ServeMux mux;
  mux.Handle("/", assets::ServeAsset(assetStore));
  mux.HandleOversized("/1/example/", delay(exampleHandler));

  http::DefaultServeMux().Handle("/metrics", metrics::Handler());

  base::Log("zedorazed, version " + std::string(build::kVersion) + ", listening on " + listenAddr + " (public) and " +
            adminListenAddr + " (admin), open " + baseURL);

  std::thread([] {
    // The admin listener keeps no descriptors in reserve: the public one leaves them to it.
    http::Limits admin;
    admin.descriptorReserve = 0;
    listenerEnded(http::ListenAndServe(adminListenAddr, http::DefaultServeMux().AsHandler(), admin));
  }).detach();
  listenerEnded(http::ListenAndServe(listenAddr, mux.AsHandler()));
}
