#include "example/example.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "http/http.h"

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

std::string Example::Echo(dazevo::Context&, std::string s) { return s; }

int64_t Example::Sum(dazevo::Context&, int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void Example::Sleep(dazevo::Context& ctx, int64_t seconds) {
  if (seconds <= 0) return;
  // seconds × 10^9 in 64 bits; a product beyond that range waits as long as the clock allows.
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns)) ns = std::numeric_limits<int64_t>::max();
  http::Blocking([&] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::nanoseconds(std::min<int64_t>(ns, int64_t{1} << 62)));
    cv.wait_until(lock, ctx.stop, deadline, [] { return false; });
  });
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
  __int128 total = static_cast<__int128>(t.unix) * kNanosPerSecond + t.nsec + nanoseconds.Int();
  int64_t rem = 0;
  int64_t unix = floorDiv(total, kNanosPerSecond, rem);
  return base::Time{.unix = unix, .nsec = static_cast<int32_t>(rem), .offset = t.offset};
}

dazevo::Int64s Example::Sub(dazevo::Context&, base::Time t, base::Time u) {
  __int128 d = (static_cast<__int128>(t.unix) - u.unix) * kNanosPerSecond + (t.nsec - u.nsec);
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  if (d > hi) return {hi};
  if (d < lo) return {lo};
  return {static_cast<int64_t>(d)};
}

}  // namespace example
