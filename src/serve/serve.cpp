// The process around one API: flags, log, the documentation and its check, the two route tables,
// the listeners and the drain on a stop signal.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "base/escape.h"
#include "base/flags.h"
#include "base/log.h"
#include "dazevo/dazevo.h"
#include "dazevoprom/dazevoprom.h"
#include "debug/pprof.h"  // not debug/debug.h: libstdc++ has a header of that name
#include "http/http.h"
#include "metrics/handler.h"
#include "metrics/metrics.h"
#include "runinfo/runinfo.h"
#include "serve/webapp.h"
#include "zedorazed/zedorazed.h"
#include "zipshelf/zipshelf.h"

namespace zedorazed::detail {
namespace {

void writeErr(const std::string& s) {
  if (::write(2, s.data(), s.size()) < 0) return;
}

// The start-up error check: logs the action and the error and exits with status 1.
void check(const base::Err& err, const std::string& action) {
  if (!err) return;
  base::Log(action + ": " + err.Text() + "\n");
  std::exit(1);
}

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

// The documentation document from the asset store's entry name.
std::string readEntry(zipshelf::FileSystem& store, const std::string& name) {
  auto [file, err] = store.Open(name);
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
  check(file->Close(), "closing dazevo docs after parsing");
  return text;
}

// The address of the documentation app showing the API at baseURL + path.
std::string appAddress(std::string baseURL, std::string_view path) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  std::string api = baseURL + std::string(path);
  // What encodeURIComponent leaves as it is.
  std::string hash = base::PercentEncode(api, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return baseURL + "/1/#" + hash;
}

}  // namespace

int serve(int argc, char** argv, dazevo::detail::FunctionTable table, base::Err gatherErr, const ServeOpts& opts) {
  stopOnSignals();
  const std::string invocation = argc > 0 ? argv[0] : opts.Name;
  base::FlagSet flags(invocation);

  // What is set up before the flags are read, in order: the debug routes and the metrics registry,
  // the asset store, the flags and "/info".
  debug::Register(http::DefaultServeMux());
  metrics::DefaultRegistry();
  std::shared_ptr<zipshelf::FileSystem> store = opts.AssetDir.empty() ? webapp::Store() : zipshelf::Init(opts.AssetDir);
  std::string baseURL, listenAddr, adminListenAddr;
  flags.String(&baseURL, "baseurl", opts.BaseURL, "URL at which " + opts.Name + " will be reachable.");
  flags.String(&listenAddr, "addr", opts.Addr, "address to serve " + opts.Name + " on");
  flags.String(&adminListenAddr, "admin-addr", opts.AdminAddr,
               "address to serve admin endpoints on like prometheus metrics and pprof");
  http::DefaultServeMux().Handle(
      "/info",
      runinfo::NewHandler(runinfo::CodeVersion{opts.CommitHash, opts.Tag, opts.Branch, opts.Version}, nullptr));

  base::SetLogPrefix(opts.Name + ": ");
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

  auto doc = std::make_shared<vovovovar::Section>();
  std::string docText = opts.AssetDir.empty() ? std::string(opts.Docs) : readEntry(*store, opts.DocsEntry);
  check(vovovovar::Decode(docText, *doc), "parsing dazevo docs");
  if (!gatherErr) check(dazevo::detail::checkDocs(*doc, table), "checking dazevo docs");

  dazevo::HandlerOpts handlerOpts = opts.Handler;
  if (!handlerOpts.Collector) {
    auto [collector, cerr] = dazevoprom::NewCollector(opts.Name, nullptr);
    check(cerr, "creating dazevo prometheus collector");
    handlerOpts.Collector = collector.release();  // lives as long as the process
  }
  check(gatherErr, "making dazevo handler");
  auto [apiHandler, herr] = dazevo::detail::newHandler(opts.Path, opts.Version, std::move(table), doc, &handlerOpts);
  check(herr, "making dazevo handler");

  // Both tables live as long as the process.
  static http::ServeMux mux;
  mux.Handle("/", assets::ServeAsset(store));
  mux.HandleOversized(opts.Path, apiHandler);

  http::DefaultServeMux().Handle("/metrics", metrics::Handler());

  base::Log(opts.Name + ", version " + opts.Version + ", listening on " + listenAddr + " (public) and " +
            adminListenAddr + " (admin), open " + (opts.OpenApp ? appAddress(baseURL, opts.Path) : baseURL));

  std::thread([adminListenAddr] {
    // The admin listener keeps no descriptors in reserve: the public one leaves them to it.
    http::Limits admin;
    admin.descriptorReserve = 0;
    listenerEnded(http::ListenAndServe(adminListenAddr, http::DefaultServeMux().AsHandler(), admin));
  }).detach();
  listenerEnded(http::ListenAndServe(listenAddr, mux.AsHandler()));
}

}  // namespace zedorazed::detail
