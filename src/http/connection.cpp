// Owns the connection loop: one coroutine per accepted connection, on the io_context it was
// accepted on, reading requests with Beast's parser. Its steps: read a request, dispatch it to
// the handler (which runs inline on the I/O thread), write the answer, keep alive or not.
#include "http/connection.h"

#include <execinfo.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "http/client_watch.h"
#include "http/response_writer.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1 << 20;       // request line and header fields
constexpr uint64_t kBodyLimit = 256ull << 20;  // request bodies are held in memory

struct Connection {
  tcp::socket sock;
  std::shared_ptr<const Handler> handler;
  std::string remote;
  beast::flat_buffer buf{kHeaderLimit + 4096};
  ClientWatch watch;
};

// A request read off the connection.
struct Incoming {
  Request req;
  bool keepAlive = false;
};

std::string stackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; i++) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

// Fills the request from the parsed message; false when the target cannot be used.
bool buildRequest(bhttp::request<bhttp::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view t = req.target;
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
    // Absolute form: the path starts after the authority.
    size_t p = t.find('/', t.find("//") + 2);
    t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
  }
  size_t q = t.find('?');
  req.rawPath = std::string(t.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (auto hash = req.rawQuery.find('#'); hash != std::string::npos) req.rawQuery.resize(hash);
  auto decoded = PathUnescape(req.rawPath);
  if (!decoded || req.rawPath.empty() || req.rawPath[0] != '/') return false;
  req.path = std::move(*decoded);
  req.versionMinor = static_cast<int>(msg.version() % 10);
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host = std::string(msg[bhttp::field::host]);
  req.body = std::move(msg.body());
  return true;
}

// Step 1: reads the next request. Nothing when the connection ends, either because the peer
// closed it or because the request could not be read (it has then been refused).
asio::awaitable<std::optional<Incoming>> readRequest(Connection& c) {
  boost::system::error_code ec;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  co_await bhttp::async_read_header(c.sock, c.buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(c.sock, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec && !parser.is_done())
    co_await bhttp::async_read(c.sock, c.buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  Incoming in;
  // A body over the limit is left unread: the handler sees the request without it (bodyTooLarge)
  // and the connection closes after the answer.
  in.req.bodyTooLarge = ec == bhttp::error::body_limit;
  if (ec && !in.req.bodyTooLarge) {
    if (ec == bhttp::error::header_limit) {
      co_await Refuse(c.sock, 431, "431 Request Header Fields Too Large");
    } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
               ec != asio::error::operation_aborted && ec != bhttp::error::partial_message) {
      co_await Refuse(c.sock, 400, "400 Bad Request");
    }
    co_return std::nullopt;
  }
  auto msg = parser.release();
  if (in.req.bodyTooLarge) msg.body().clear();
  if (!buildRequest(msg, in.req)) {
    co_await Refuse(c.sock, 400, "400 Bad Request");
    co_return std::nullopt;
  }
  if (msg.version() >= 11 && !msg.count(bhttp::field::host)) {
    co_await Refuse(c.sock, 400, "400 Bad Request: missing required Host header");
    co_return std::nullopt;
  }
  in.req.remoteAddr = c.remote;
  in.keepAlive = msg.keep_alive() && !in.req.bodyTooLarge;
  co_return in;
}

// Step 2: runs the handler on this thread, with the client watch armed should it block. False
// when the handler failed; its failure is logged and the connection closes without an answer.
bool dispatch(Connection& c, Request& req, Writer& w) {
  req.stop = c.watch.Begin(c.sock);
  bool ok = true;
  try {
    (*c.handler)(w, req);
  } catch (const std::exception& e) {
    ok = false;
    base::Log("http: panic serving " + c.remote + ": " + e.what() + "\n" + stackText());
  } catch (...) {
    ok = false;
    base::Log("http: panic serving " + c.remote + ": unknown exception\n" + stackText());
  }
  c.watch.End();
  return ok && !w.Failed();
}

}  // namespace

// Built by appending: g++ 12 at -O3 misreads "[" + temporary (an insert at the front) as a copy
// beyond the largest object size (-Wstringop-overflow).
std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string text;
  if (a.is_v6()) text += '[';
  text += a.to_string();
  if (a.is_v6()) text += ']';
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

asio::awaitable<void> ServeConnection(tcp::socket sock, std::shared_ptr<const Handler> handler) {
  boost::system::error_code ec;
  Connection c{std::move(sock), std::move(handler)};
  c.remote = EndpointText(c.sock.remote_endpoint(ec));
  for (;;) {
    auto in = co_await readRequest(c);
    if (!in) break;
    Writer w(c.sock, in->req.method == "HEAD", in->keepAlive);
    if (!dispatch(c, in->req, w)) break;
    if (!co_await SendResponse(c.sock, w)) break;  // step 3: write the answer
    if (!w.KeepAlive()) break;                     // step 4: keep alive or not
  }
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.sock.close(ec);
}

}  // namespace http::detail
