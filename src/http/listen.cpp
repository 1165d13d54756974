// Owns the listeners: ListenAndServe resolves and binds the address, then an accept loop on the
// first I/O context hands each connection to the next context's connection loop. The accept loop
// runs on that first context's threads; ListenAndServe's caller waits for its error.
#include <boost/asio.hpp>
#include <future>

#include "base/log.h"
#include "http/connection.h"
#include "http/http.h"
#include "http/io_threads.h"
#include "http/response_writer.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::SysText;

bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::try_again;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<const Handler> handler,
                                 std::shared_ptr<std::promise<Err>> done, std::string addrText) {
  auto delay = std::chrono::milliseconds(5);
  asio::steady_timer timer(acc->get_executor());
  for (;;) {
    auto& ctx = detail::NextContext();
    auto [ec, sock] = co_await acc->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (temporary(ec)) {
        base::Log("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
        timer.expires_after(delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      done->set_value(Err::New("accept tcp " + addrText + ": " + SysText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ctx, detail::ServeConnection(std::move(sock), handler), asio::detached);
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

Err ListenAndServe(const std::string& addr, Handler h) {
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
    if (ec) return Err::New("listen tcp " + addr + ": lookup " + host + ": " + SysText(ec));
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
  auto acc = std::make_shared<tcp::acceptor>(detail::ListenerContext());
  acc->open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Err::New("listen tcp " + epText + ": socket: " + SysText(ec));
  acc->bind(ep, ec);
  if (ec) return Err::New("listen tcp " + epText + ": bind: " + SysText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err::New("listen tcp " + epText + ": listen: " + SysText(ec));

  auto done = std::make_shared<std::promise<Err>>();
  auto result = done->get_future();
  asio::co_spawn(detail::ListenerContext(),
                 acceptLoop(acc, std::make_shared<const Handler>(std::move(h)), done, epText), asio::detached);
  return result.get();
}

}  // namespace http
