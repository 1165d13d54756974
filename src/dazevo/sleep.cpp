// A wait that a coroutine function makes without holding a thread, ended early by its context.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "dazevo/dazevo.h"

namespace dazevo {

boost::asio::awaitable<bool> SleepFor(Context& ctx, std::chrono::nanoseconds d) {
  namespace asio = boost::asio;
  if (ctx.Done()) co_return false;
  if (d <= d.zero()) co_return true;
  // Beyond 2^62 ns (146 years) the wait lasts as long as the clock allows.
  auto wait =
      std::chrono::duration_cast<asio::steady_timer::duration>(std::min(d, std::chrono::nanoseconds(int64_t{1} << 62)));
  // Shared with the cancel that a stop posts, which may run after this frame is gone.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, wait);
  std::stop_callback cancel(ctx.stop, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !ctx.Done();
}

}  // namespace dazevo
