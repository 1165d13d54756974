// Owns the drain: the process-wide stop flag, the open listeners and the list of live
// connections, and Shutdown, which closes the listeners, closes idle connections and waits for
// the busy ones.
#include "http/drain.h"

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http/http.h"

namespace http {

const Err ErrServerClosed = Err::New("http: Server closed");

namespace detail {
namespace {

// An idle connection that answered a request this recently is left open a little longer in the
// drain: a proxy reuses its most recently used connection first, and a request it has already
// sent on a connection that closes is lost (nginx never sends a POST twice). Within this time the
// proxy's next request on it gets its answer with "Connection: close"; after it the connection
// closes. Older idle connections close at once.
constexpr auto kReuseGrace = std::chrono::milliseconds(250);

std::atomic<bool> draining{false};
std::atomic<int> openListeners{0};
std::atomic<int> liveConnections{0};

// Requests being handled, counted per thread, so that the threads serving requests share no
// counter's cache line. A request that waited may end on another thread than it began on, so one
// slot may go below zero; the sum of the slots is the count. The first kInFlightSlots - 1 threads
// each have a slot that only they write, and count with a plain load and store instead of a locked
// instruction; later threads share the last slot and count atomically.
struct alignas(64) InFlightSlot {
  std::atomic<int> n{0};
};
constexpr size_t kInFlightSlots = 64;
InFlightSlot inFlight[kInFlightSlots];
std::atomic<size_t> nextInFlightSlot{0};

void countInFlight(int d) {
  struct Here {
    std::atomic<int>* slot;
    bool alone;
  };
  thread_local Here here = [] {
    size_t i = nextInFlightSlot.fetch_add(1);
    return i < kInFlightSlots - 1 ? Here{&inFlight[i].n, true} : Here{&inFlight[kInFlightSlots - 1].n, false};
  }();
  if (here.alone) {
    here.slot->store(here.slot->load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  } else {
    here.slot->fetch_add(d, std::memory_order_relaxed);
  }
}

// Guards the listeners' stops, the connection list, and the start of the drain.
std::mutex listMu;
std::vector<std::function<void()>>& listenerStops() {
  static auto* v = new std::vector<std::function<void()>>;  // lives as long as the process
  return *v;
}
DrainEntry* connections = nullptr;

// The monotonic clock to the kernel's tick (a few ms), which is enough for the reuse grace and
// cheaper to read than the exact one on every request.
std::chrono::nanoseconds coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A request (or the start of one) is waiting on the socket.
bool pending(Socket& sock) {
  char b;
  return ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool Draining() { return draining.load(std::memory_order_acquire); }

bool ListenerOpens(std::function<void()> stop) {
  std::lock_guard lock(listMu);
  if (Draining()) return false;
  listenerStops().push_back(std::move(stop));
  openListeners.fetch_add(1);
  return true;
}

void ListenerCloses() { openListeners.fetch_sub(1); }

void ConnectionAccepted() { liveConnections.fetch_add(1); }

DrainEntry::DrainEntry(Socket& sock) : sock_(sock) {
  std::lock_guard lock(listMu);
  next_ = connections;
  if (next_) next_->prev_ = this;
  connections = this;
  listed_ = true;
}

bool DrainEntry::EnterIdle() {
  std::lock_guard lock(mu_);
  if (Draining() && !pending(sock_)) return false;
  idle_ = true;
  idleSince_ = coarseNow();
  return true;
}

bool DrainEntry::LeaveIdle(bool cancelled) {
  std::lock_guard lock(mu_);
  idle_ = false;
  // Cancelled by the drain: a request that arrived meanwhile is still served.
  return !(cancelled && Draining()) || pending(sock_);
}

void DrainEntry::RequestBegins() {
  handling_ = true;
  countInFlight(1);
}

void DrainEntry::RequestEnds() {
  if (!handling_) return;
  handling_ = false;
  countInFlight(-1);
}

void DrainEntry::Leave() {
  RequestEnds();
  std::lock_guard lock(listMu);
  if (!listed_) return;
  listed_ = false;
  if (prev_) prev_->next_ = next_;
  if (next_) next_->prev_ = prev_;
  if (connections == this) connections = next_;
  liveConnections.fetch_sub(1);
}

void DrainEntry::WakeIdle() {
  std::lock_guard lock(listMu);
  for (auto* e = connections; e; e = e->next_) e->wake();
}

void DrainEntry::wake() {
  std::lock_guard lock(mu_);
  if (!idle_ || coarseNow() - idleSince_ < kReuseGrace || pending(sock_)) return;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

}  // namespace detail

int Shutdown(std::chrono::milliseconds period) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(detail::listMu);
    detail::draining.store(true, std::memory_order_release);
    stops = detail::listenerStops();
  }
  for (auto& stop : stops) stop();
  auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Again on every round: a connection that went idle after the last one is closed now.
    detail::DrainEntry::WakeIdle();
    if (detail::openListeners.load() == 0 && detail::liveConnections.load() == 0) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return RequestsInFlight();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int RequestsInFlight() {
  int n = 0;
  for (const auto& slot : detail::inFlight) n += slot.n.load(std::memory_order_relaxed);
  return n;
}

}  // namespace http
