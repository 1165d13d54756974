// Owns the connection time-outs (see deadline.h for the threads and why they are safe).
#include "http/deadline.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <limits>
#include <mutex>

namespace http::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
constexpr int64_t kFired = std::numeric_limits<int64_t>::min();

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

}  // namespace

struct Deadline::State {
  State(const boost::asio::any_io_executor& ex, int f, int64_t t) : timer(ex), fd(f), tick(t) {}
  std::atomic<int64_t> at{kNone};  // steady-clock nanoseconds, kNone or kFired
  std::mutex mu;                   // guards the timer, fd and stopped
  boost::asio::steady_timer timer;
  int fd;
  int64_t tick;
  bool stopped = false;

  // Under mu: fires the deadline when it has passed, else waits for it or the next tick.
  static void check(const std::shared_ptr<State>& s) {
    int64_t now = nowNs();
    int64_t at = s->at.load();
    if (at != kNone && at != kFired && at <= now && s->at.compare_exchange_strong(at, kFired)) {
      ::shutdown(s->fd, SHUT_RDWR);
      return;
    }
    if (at == kFired) return;
    int64_t next = now + s->tick;
    if (at != kNone && at < next) next = at;
    s->timer.expires_at(Clock::time_point(Clock::duration(next)));
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(s->mu);
      if (!s->stopped) check(s);
    });
  }
};

Deadline::Deadline(const boost::asio::any_io_executor& ex, int fd, std::chrono::milliseconds tick)
    : s_(std::make_shared<State>(ex, fd, std::chrono::duration_cast<std::chrono::nanoseconds>(tick).count())) {
  std::lock_guard lock(s_->mu);
  State::check(s_);
}

void Deadline::After(std::chrono::milliseconds d) {
  int64_t v = nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  int64_t cur = s_->at.load(std::memory_order_relaxed);
  while (cur != kFired && !s_->at.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void Deadline::Clear() {
  int64_t cur = s_->at.load(std::memory_order_relaxed);
  while (cur != kFired && !s_->at.compare_exchange_weak(cur, kNone, std::memory_order_relaxed)) {
  }
}

bool Deadline::Fired() const { return s_->at.load() == kFired; }

void Deadline::Stop() {
  std::lock_guard lock(s_->mu);
  if (s_->stopped) return;
  s_->stopped = true;
  s_->timer.cancel();
}

}  // namespace http::detail
