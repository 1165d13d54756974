// Owns the I/O thread pool and the hand-off for blocking calls (Blocking).
//
// One io_context per I/O thread: a connection lives on one of them and is served by that thread
// alone, so there is no hand-over between threads and no contention on one scheduler. While a
// handler waits inside Blocking, an extra thread runs its context; it retires once the handler is
// back. Extra threads are bounded (kExtraThreads); past that bound, or when no thread can be
// started, the handler's wait holds its context's thread instead: slower, but every request still
// gets its answer. Threads: Start runs once, on the first listener's thread; Next and First are
// called by the accept loops; EnterBlocking and LeaveBlocking by the handler's own thread.
//
// Starting the threads also sets up the process for serving: SIGPIPE is ignored (a write to a
// connection the peer closed fails with EPIPE instead of ending the process) and the soft limit of
// open descriptors is raised to the hard one.
#include "http/io_threads.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/client_watch.h"
#include "http/http.h"

namespace http {
namespace detail {
namespace {

namespace asio = boost::asio;

// The most threads that plain handlers waiting in Blocking hold at once, beyond one per context.
// Functions of the protocol handler never use it: they wait on the pool for blocking work or in a
// coroutine (http/async.h).
constexpr int kExtraThreads = 256;

class Pool {
 public:
  struct Context {
    asio::io_context ioc;
    std::atomic<int> running{0};  // threads running this context that are not blocked
  };

  void Start(int n) {
    std::call_once(started_, [&] {
      std::signal(SIGPIPE, SIG_IGN);
      rlimit rl{};
      if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (n < 1) n = 1;
      for (int i = 0; i < n; i++) contexts_.push_back(std::make_unique<Context>());
      for (auto& c : contexts_) spawn(*c);
    });
  }

  asio::io_context& Next() { return contexts_[next_.fetch_add(1) % contexts_.size()]->ioc; }
  asio::io_context& First() { return contexts_.front()->ioc; }
  void PostToEach(void (*fn)()) {
    for (auto& c : contexts_) asio::post(c->ioc, fn);
  }

  // Called by a thread running a context when it is about to wait.
  static void EnterBlocking() {
    Context* c = current;
    if (c && c->running.fetch_sub(1) - 1 < 1) spawnExtra(*c);
  }
  // A thread beyond the context's own then leaves it, once it is back from what it runs.
  static void LeaveBlocking() {
    Context* c = current;
    if (c && c->running.fetch_add(1) + 1 > 1) asio::post(c->ioc, [c] { leaveIfExtra(*c); });
  }
  static bool InPool() { return current != nullptr; }

 private:
  static void spawn(Context& c) {
    c.running.fetch_add(1);
    std::thread([&c] { loop(c); }).detach();
  }

  // A thread beyond the context's own, within the bound; none when the bound is reached or the
  // system has no thread to give.
  static void spawnExtra(Context& c) {
    if (extras.fetch_add(1) >= kExtraThreads) {
      extras.fetch_sub(1);
      return;
    }
    try {
      spawn(c);
    } catch (const std::system_error&) {
      c.running.fetch_sub(1);
      extras.fetch_sub(1);
    }
  }

  struct Leave {};  // thrown out of run() to end the thread that runs it

  // Ends the calling thread when more threads run the context than it needs.
  static void leaveIfExtra(Context& c) {
    int r = c.running.load();
    while (r > 1) {
      if (c.running.compare_exchange_weak(r, r - 1)) {
        extras.fetch_sub(1);
        throw Leave{};
      }
    }
  }

  // One run() for as long as the thread runs the context: Asio keeps its per-thread caches of
  // handler memory for the length of a run() or run_one() call, so a call per handler would
  // allocate anew for each.
  static void loop(Context& c) {
    current = &c;
    auto guard = asio::make_work_guard(c.ioc);
    for (;;) {
      // A handler that throws ends its own work only; connections catch their own failures.
      try {
        c.ioc.run();
      } catch (const Leave&) {
        return;
      } catch (const std::exception& e) {
        base::Log(std::string("http: I/O thread: ") + e.what());
      }
    }
  }

  static inline std::atomic<int> extras{0};  // threads running a context beyond one per context

  static thread_local Context* current;
  std::once_flag started_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<size_t> next_{0};
};
thread_local Pool::Context* Pool::current = nullptr;

Pool& pool() {
  static Pool* p = new Pool;  // lives as long as the process
  return *p;
}

int ioThreads = 0;

}  // namespace

int AffinityThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

void StartIOThreads() { pool().Start(ioThreads > 0 ? ioThreads : AffinityThreads()); }
asio::io_context& NextContext() { return pool().Next(); }
asio::io_context& ListenerContext() { return pool().First(); }
void PostToEachContext(void (*fn)()) { pool().PostToEach(fn); }

}  // namespace detail

void Blocking(const std::function<void()>& fn) {
  using detail::Pool;
  if (!Pool::InPool()) {
    fn();
    return;
  }
  detail::ClientWatch::ArmCurrent();
  Pool::EnterBlocking();
  try {
    fn();
  } catch (...) {
    Pool::LeaveBlocking();
    throw;
  }
  Pool::LeaveBlocking();
}

void SetIOThreads(int n) { detail::ioThreads = n; }

}  // namespace http
