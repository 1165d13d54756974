// Owns the listeners: ListenAndServe resolves and binds the address, then an accept loop on the
// first I/O context hands each connection to the next context's connection loop. The accept loop
// runs on that first context's threads; ListenAndServe's caller waits for its error. It also owns
// the descriptor reserve: a listener stops accepting while too few descriptors are left for the
// others (the admin listener keeps none, so it always accepts).
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>

#include "base/log.h"
#include "http/connection.h"
#include "http/drain.h"
#include "http/http.h"
#include "http/io_threads.h"
#include "http/response_writer.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::try_again;
}

// Connections open in the process, and the descriptors that were open before the first listener.
std::atomic<int> openConnections{0};
int descriptorsAtStart = 0;

int countOpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
    n -= 3;  // ".", ".." and the directory's own descriptor
  }
  return n;
}

int descriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 30;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 30));
}

// Too few descriptors would be left for the others after one more connection.
bool overReserve(int reserve) {
  if (reserve <= 0) return false;
  return descriptorsAtStart + openConnections.load(std::memory_order_relaxed) + 1 > descriptorLimit() - reserve;
}

void connectionEnded() { openConnections.fetch_sub(1, std::memory_order_relaxed); }

void serve(detail::Socket sock, const std::shared_ptr<detail::Site>& site) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  openConnections.fetch_add(1, std::memory_order_relaxed);
  detail::ConnectionAccepted();
  detail::ServeConnection(std::move(sock), site, connectionEnded);
}

// The drain's end of an accept loop: the connections whose handshake the kernel has completed are
// served (closing the listener would reset them), then the listener closes.
void acceptPendingAndClose(tcp::acceptor& acc, const std::shared_ptr<detail::Site>& site) {
  boost::system::error_code ec;
  acc.non_blocking(true, ec);
  while (!ec) {
    auto& ctx = detail::NextContext();
    detail::Socket sock(ctx);
    acc.accept(sock, ec);
    if (!ec) serve(std::move(sock), site);
  }
  acc.close(ec);
  detail::ListenerCloses();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<detail::Site> site,
                                 std::shared_ptr<std::promise<Err>> done, std::string addrText) {
  auto delay = std::chrono::milliseconds(5);
  auto lastLog = std::chrono::steady_clock::time_point();
  asio::steady_timer timer(acc->get_executor());
  // Waits before the next accept, doubling the wait up to a second; logs at most once a second.
  auto backOff = [&](const std::string& why) -> asio::awaitable<void> {
    auto now = std::chrono::steady_clock::now();
    if (now - lastLog >= std::chrono::seconds(1)) {
      lastLog = now;
      base::Log("http: Accept error: " + why + "; retrying in " + std::to_string(delay.count()) + "ms");
    }
    timer.expires_after(delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  };
  for (;;) {
    if (detail::Draining()) break;
    try {
      if (overReserve(site->limits.descriptorReserve)) {
        co_await backOff("too many open files (keeping descriptors for the admin listener)");
        continue;
      }
      auto& ctx = detail::NextContext();
      auto [ec, sock] = co_await acc->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
      if (ec && detail::Draining()) break;
      if (ec) {
        if (temporary(ec)) {
          co_await backOff(ec.message());
          continue;
        }
        boost::system::error_code ignored;
        acc->close(ignored);
        detail::ListenerCloses();
        done->set_value(Err::New("accept tcp " + addrText + ": " + base::SysText(ec.message())));
        co_return;
      }
      delay = std::chrono::milliseconds(5);
      serve(std::move(sock), site);
    } catch (const std::exception& e) {
      base::Log(std::string("http: accept loop: ") + e.what());
    }
  }
  acceptPendingAndClose(*acc, site);
  done->set_value(ErrServerClosed);
}

// About once a second, gives freed memory back to the system after a burst of requests or once
// the server is idle. What loading and start-up freed goes at once: first out of the I/O threads'
// caches, then to the system.
asio::awaitable<void> releaseLoop(std::shared_ptr<detail::Site> site) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  detail::EmptyThreadCaches();
  timer.expires_after(std::chrono::milliseconds(100));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  detail::ReleaseFreeMemory();
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    site->budget.ReleaseAfterBurst();
  }
}

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

Err ListenAndServe(const std::string& addr, Handler h, const Limits& limits) {
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return Err::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    asio::io_context lookup;
    tcp::resolver resolver(lookup);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return Err::New("listen tcp " + addr + ": lookup " + host + ": " + base::SysText(ec.message()));
    bool found = false;
    for (const auto& r : results) {
      // Prefer IPv4, as "localhost" means 127.0.0.1 to most clients.
      if (!found || (r.endpoint().address().is_v4() && !ep.address().is_v4())) {
        ep = r.endpoint();
        found = true;
      }
    }
    if (!found) return Err::New("listen tcp " + addr + ": no suitable address found");
  }
  unsigned long portNum = 0;
  try {
    size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Err::New("listen tcp " + addr + ": lookup tcp/" + port + ": unknown port");
  }
  ep.port(static_cast<unsigned short>(portNum));
  std::string epText = host.empty() ? "[::]:" + port : detail::EndpointText(ep);

  detail::StartIOThreads();
  static std::once_flag counted;
  std::call_once(counted, [] {
    descriptorsAtStart = countOpenDescriptors();
    detail::BoundAllocatorCaches();
  });
  // The accept loop and the drain's stop run on one strand: the acceptor is never used by two
  // threads at once, also when a handler blocks on the listener's context.
  auto strand = asio::make_strand(detail::ListenerContext());
  auto acc = std::make_shared<tcp::acceptor>(strand);
  acc->open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Err::New("listen tcp " + epText + ": socket: " + base::SysText(ec.message()));
  acc->bind(ep, ec);
  if (ec) return Err::New("listen tcp " + epText + ": bind: " + base::SysText(ec.message()));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err::New("listen tcp " + epText + ": listen: " + base::SysText(ec.message()));

  auto done = std::make_shared<std::promise<Err>>();
  auto result = done->get_future();
  bool open = detail::ListenerOpens([strand, acc] {
    asio::post(strand, [acc] {
      boost::system::error_code ignored;
      acc->cancel(ignored);
    });
  });
  if (!open) return ErrServerClosed;
  auto site = std::make_shared<detail::Site>(std::move(h), limits);
  asio::co_spawn(strand, acceptLoop(acc, site, done, epText), asio::detached);
  asio::co_spawn(detail::ListenerContext(), releaseLoop(site), asio::detached);
  return result.get();
}

}  // namespace http
