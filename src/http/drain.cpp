// Owns the drain: the process-wide stop flag, the open listeners and the list of live
// connections, and Shutdown, which closes the listeners, closes idle connections and waits for
// the busy ones.
#include "http/drain.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/shards.h"
#include "http/http.h"

namespace http {

const Err ErrServerClosed = Err::New("http: Server closed");

namespace detail {
namespace {

// Idle connections stay open this long into the drain. A proxy keeps choosing this instance and
// reusing its idle connections to it until it finds the instance gone (a new connection refused),
// and a request it has sent on a connection that closes before it arrives is lost (nginx never
// sends a POST twice); a proxy a few round trips away uses up its idle connections, each answered
// with "Connection: close", well within this time. After it the idle connections close.
constexpr auto kIdleGrace = std::chrono::seconds(1);

std::atomic<bool> draining{false};
std::atomic<int> openListeners{0};
std::atomic<int> liveConnections{0};

// Requests being handled, counted per thread so that the threads serving requests share no
// counter's cache line. A request that waited may end on another thread than it began on.
base::ShardedCounter<int, 64> inFlight;

// Guards the listeners' stops, the connection list, and the start of the drain.
std::mutex listMu;
std::vector<std::function<void()>>& listenerStops() {
  static auto* v = new std::vector<std::function<void()>>;  // lives as long as the process
  return *v;
}
DrainEntry* connections = nullptr;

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
  inFlight.Add(1);
}

void DrainEntry::RequestEnds() {
  if (!handling_) return;
  handling_ = false;
  inFlight.Add(-1);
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
  if (!idle_ || pending(sock_)) return;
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
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + period;
  for (;;) {
    // Again on every round once the grace is over: a connection that went idle after the last
    // one is closed now.
    if (std::chrono::steady_clock::now() - start >= detail::kIdleGrace) detail::DrainEntry::WakeIdle();
    if (detail::openListeners.load() == 0 && detail::liveConnections.load() == 0) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return RequestsInFlight();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int RequestsInFlight() { return detail::inFlight.Sum(); }

}  // namespace http
