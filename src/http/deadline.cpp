// Owns the connection time-outs (see deadline.h for the threads and why they are safe): one sweep
// per io_context, an Asio service holding the list of its connections' deadlines and one timer.
#include "http/deadline.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <limits>
#include <mutex>
#include <optional>

namespace http::detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
constexpr int64_t kFired = std::numeric_limits<int64_t>::min();

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

}  // namespace

class Deadline::Sweep final : public asio::execution_context::service {
 public:
  using key_type = Sweep;
  static inline asio::execution_context::id id;

  explicit Sweep(asio::execution_context& ctx) : service(ctx) {}

  // Joins the sweep of ex's context, which then runs at least every tick.
  void Join(Deadline& d, const asio::any_io_executor& ex, int64_t tick) {
    std::lock_guard lock(mu_);
    if (down_) return;  // the context is going away: no sweep
    d.sweep_ = this;
    d.next_ = head_;
    if (head_) head_->prev_ = &d;
    head_ = &d;
    if (!timer_) timer_.emplace(ex);
    if (tick < tick_) {
      tick_ = tick;
      if (running_) timer_->cancel();  // wakes the sweep, which waits the shorter tick from now on
    }
    if (!running_) {
      running_ = true;
      arm();
    }
  }

  void Leave(Deadline& d) {
    std::lock_guard lock(mu_);
    if (d.prev_) d.prev_->next_ = d.next_;
    if (d.next_) d.next_->prev_ = d.prev_;
    if (head_ == &d) head_ = d.next_;
    d.prev_ = d.next_ = nullptr;
    d.sweep_ = nullptr;
  }

 private:
  // The context is going away: its timer goes now, while the timer service still exists.
  void shutdown() override {
    std::lock_guard lock(mu_);
    down_ = true;
    running_ = false;
    timer_.reset();
  }

  // Under mu_.
  void arm() {
    timer_->expires_after(std::chrono::nanoseconds(tick_));
    timer_->async_wait([this](const boost::system::error_code&) { sweep(); });
  }

  void sweep() {
    std::lock_guard lock(mu_);
    if (!running_) return;
    int64_t now = nowNs();
    for (Deadline* d = head_; d; d = d->next_) {
      int64_t at = d->at_.load();
      if (at != kNone && at != kFired && at <= now && d->at_.compare_exchange_strong(at, kFired))
        ::shutdown(d->fd_, SHUT_RDWR);
    }
    if (!head_) {
      running_ = false;  // the next Join starts it again
      return;
    }
    arm();
  }

  std::mutex mu_;  // guards everything below and the list links of every member
  Deadline* head_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  int64_t tick_ = std::numeric_limits<int64_t>::max();
  bool running_ = false;
  bool down_ = false;
};

Deadline::Deadline(const asio::any_io_executor& ex, int fd, std::chrono::milliseconds tick) : at_(kNone), fd_(fd) {
  auto& sweep = asio::use_service<Sweep>(asio::query(ex, asio::execution::context));
  sweep.Join(*this, ex, std::chrono::duration_cast<std::chrono::nanoseconds>(tick).count());
}

// The connection moves its deadline with plain stores, twice a request, and no locked instruction.
// The sweep fires by compare-exchange, so a deadline moved before that never fires. One moved in
// the instant between the sweep's exchange and this store loses the mark, though the socket is shut
// down: its operation fails all the same, and a failed read closes without a word either way.
void Deadline::After(std::chrono::milliseconds d) {
  int64_t v = nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (at_.load(std::memory_order_relaxed) != kFired) at_.store(v, std::memory_order_relaxed);
}

void Deadline::Clear() {
  if (at_.load(std::memory_order_relaxed) != kFired) at_.store(kNone, std::memory_order_relaxed);
}

bool Deadline::Fired() const { return at_.load() == kFired; }

void Deadline::Stop() {
  if (sweep_) sweep_->Leave(*this);
}

}  // namespace http::detail
