#include "example/example.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <stop_token>

namespace example {
namespace {

// The request counter. A single atomic increment hands every call a number of its own, in order and
// without gaps, also when calls run in parallel; nothing waits, so no call holds up the server.
std::atomic<int64_t> requestCounter{0};

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Floor division and remainder, for splitting nanoseconds into seconds and a non-negative rest.
int64_t floorDiv(__int128 a, int64_t b, int64_t& rem) {
  __int128 q = a / b;
  __int128 r = a % b;
  if (r < 0) {
    r += b;
    q -= 1;
  }
  rem = static_cast<int64_t>(r);
  return static_cast<int64_t>(q);
}

}  // namespace

int64_t Example::RequestCount(dazevo::Context&) { return requestCounter.fetch_add(1) + 1; }

dazevo::Immediate<std::string> Example::Echo(dazevo::Context&, std::string s) { return {std::move(s)}; }

dazevo::Immediate<int64_t> Example::Sum(dazevo::Context&, int64_t a, int64_t b) {
  return {static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b))};
}

boost::asio::awaitable<void> Example::Sleep(dazevo::Context& ctx, int64_t seconds) {
  namespace asio = boost::asio;
  if (seconds <= 0 || ctx.Done()) co_return;
  // seconds × 10^9 in 64 bits; a product beyond that range waits as long as the clock allows.
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns)) ns = std::numeric_limits<int64_t>::max();
  auto wait = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::nanoseconds(std::min<int64_t>(ns, int64_t{1} << 62)));
  // Shared with the cancel that a stop posts, which may run after this frame is gone.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, wait);
  std::stop_callback cancel(ctx.stop, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // An ended wait is no failure: cancelled or not, the call returns without a result.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

std::tuple<ExampleType, std::optional<int64_t>, dazevo::List<std::string>, dazevo::Failure> Example::Identity(
    dazevo::Context&, ExampleType t, std::optional<int64_t> intptr, dazevo::List<std::string> array) {
  return {std::move(t), intptr, std::move(array), {}};
}

std::tuple<std::string, std::string> Example::Explain(dazevo::Context&, Status status, Flags flag) {
  if (status != "new" && status != "pending" && status != "active" && status != "completed" && status != "failed") {
    throw dazevo::Error{"user:error", "unknown status value"};
  }
  std::string fm;
  if (flag == 1) {
    fm = "read";
  } else if (flag == 2) {
    fm = "write";
  } else {
    throw dazevo::Error{"user:error", "unknown flag value"};
  }
  // The status names itself: its value is already the word for it.
  return {status, fm};
}

base::Time Example::Now(dazevo::Context&) { return base::Now(); }

base::Time Example::Add(dazevo::Context&, base::Time t, dazevo::Int64s nanoseconds) {
  __int128 total = static_cast<__int128>(t.sec) * kNanosPerSecond + t.nsec + nanoseconds.Int();
  int64_t rem = 0;
  int64_t sec = floorDiv(total, kNanosPerSecond, rem);
  return base::Time{.sec = sec, .nsec = static_cast<int32_t>(rem), .offset = t.offset};
}

dazevo::Int64s Example::Sub(dazevo::Context&, base::Time t, base::Time u) {
  __int128 d = (static_cast<__int128>(t.sec) - u.sec) * kNanosPerSecond + (t.nsec - u.nsec);
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  if (d > hi) return {hi};
  if (d < lo) return {lo};
  return {static_cast<int64_t>(d)};
}

}  // namespace example
