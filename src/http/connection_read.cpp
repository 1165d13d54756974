// Reading and checking a connection's next request: at once from the bytes that have arrived
// (takeArrived), or with waits for more (readRequest), within the memory budget; both pass the
// head through the one check, checkHead, before its body is read. Also the refusal of a request
// that cannot be served, and the linger before a close.
#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "http/ascii.h"
#include "http/connection_parts.h"
#include "http/request_head.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 64 * 1024;    // the most one read asks for
constexpr int64_t kBudgetUnit = 64 * 1024;  // bytes taken from the budget at a time
constexpr milliseconds kLinger{2000};       // reading what a refused client still sends...
constexpr size_t kLingerBytes = 1 << 20;    // ...so that it gets the refusal before the close

// ---- The outcomes

Outcome refused(int status, std::string_view text = {}) {
  if (text.empty()) {
    switch (status) {
      case 431: text = "431 Request Header Fields Too Large"; break;
      case 413: text = "413 Request Entity Too Large"; break;
      case 501: text = "501 Not Implemented"; break;
      case 503: text = "503 Service Unavailable"; break;
      default: text = "400 Bad Request"; break;
    }
  }
  return {Got::refused, status, text};
}

const boost::system::error_code kOverBudget = make_error_code(boost::system::errc::not_enough_memory);

// What a failed read or parse means for the request.
Outcome outcomeOf(const Connection& c, const boost::system::error_code& ec) {
  if (c.deadline.Fired()) return {Got::gone};
  if (ec == kOverBudget) return refused(503);
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return refused(431);
  if (ec == bhttp::error::body_limit) return {Got::oversized, 413};
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return {Got::gone};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return refused(400);
  return {Got::gone};  // a system error: the connection is gone
}

// ---- The one check of a head

// host [":" port], the host a name, an IPv4 address or a bracketed IP literal.
bool validHost(std::string_view v) {
  std::string_view host = v, port;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(1, close - 1);
    std::string_view after = v.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
    if (host.empty()) return false;
    for (char ch : host)
      if (!ascii::kIPLiteral(ch)) return false;
  } else {
    if (size_t colon = v.rfind(':'); colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    for (char ch : host)
      if (!ascii::kHostName(ch)) return false;
  }
  return std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The transfer codings: only chunked is read, and it must come last; a length beside a coding is
// ambiguous.
Outcome checkCodings(const HeadFacts& f, const Request& req) {
  if (f.version < 11 || f.hasLength) return refused(400);
  std::vector<std::string_view> codings;
  for (std::string_view v : req.header.Values("Transfer-Encoding")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      item = ascii::TrimSpace(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(item);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (codings.empty() || !ascii::EqualFold(codings.back(), "chunked")) return refused(400);
  for (size_t i = 0; i + 1 < codings.size(); i++)
    if (ascii::EqualFold(codings[i], "chunked")) return refused(400);  // chunked twice
  if (codings.size() > 1) return refused(501);                         // a coding this server does not decode
  return {};
}

// The length of an "http://" or "https://" prefix of t, the scheme in either case; 0 without one.
size_t absoluteScheme(std::string_view t) {
  if (ascii::EqualFold(t.substr(0, 7), "http://")) return 7;
  if (ascii::EqualFold(t.substr(0, 8), "https://")) return 8;
  return 0;
}

// Completes the request from its target; false when the target cannot be used. The target is a
// path and query ("/a?b"), the same after a scheme and authority ("http://host/a?b"), or "*" for
// OPTIONS, which asks about the server as a whole (its path is then "*").
bool buildRequest(Request& req, int version) {
  req.versionMinor = version % 10;
  std::string_view t = req.target;
  if (t == "*") {
    if (req.method != "OPTIONS") return false;
    req.rawPath.assign(t);
    req.path.assign(t);
    return true;
  }
  bool absolute = false;
  if (size_t scheme = absoluteScheme(t)) {
    // RFC 3986: the authority runs to the first "/", "?" or "#", the path from there to a "?" or "#"
    // (an empty one is "/"), and a fragment holds what follows a "#".
    t.remove_prefix(scheme);
    t = t.substr(std::min(t.find_first_of("/?#"), t.size()));
    t = t.substr(0, t.find('#'));
    absolute = true;
  }
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (absolute && rawPath.empty()) rawPath = "/";
  req.rawPath.assign(rawPath);
  req.rawQuery.assign(q == std::string_view::npos ? std::string_view() : t.substr(q + 1));
  if (auto hash = req.rawQuery.find('#'); hash != std::string::npos) req.rawQuery.resize(hash);
  return PathUnescape(req.rawPath, req.path) && !req.rawPath.empty() && req.rawPath[0] == '/';
}

// The checks of a request's head, whichever way it was read, before its body is: its Host fields,
// its transfer codings, its target, and a Host for HTTP/1.1, in that order. Completes the request
// from its target.
Outcome checkHead(const HeadFacts& f, Request& req) {
  if (f.hosts > 1 || (f.hosts == 1 && !validHost(req.host))) return refused(400);
  if (f.hasCodings)
    if (Outcome o = checkCodings(f, req); o.kind != Got::request) return o;
  if (!buildRequest(req, f.version)) return refused(400);
  if (f.version >= 11 && f.hosts == 0) return refused(400, "400 Bad Request: missing required Host header");
  return {};
}

// ---- The budget

// What total bytes of the current request need from the budget beyond what it took, in whole units.
int64_t shortfall(const Connection& c, int64_t total) {
  if (total <= c.taken) return 0;
  return (total - c.taken + kBudgetUnit - 1) / kBudgetUnit * kBudgetUnit;
}

// Whether the listener's budget has room for total bytes of the current request, taking none: a
// request served at once takes its share only once it has to wait (see serveArrived).
bool fits(const Connection& c, int64_t total) {
  int64_t more = shortfall(c, total);
  return more == 0 || c.site->budget.Fits(more);
}

// ---- The exchange

// Each thread keeps the last exchange it ended for its next request.
std::unique_ptr<Exchange>& spare() {
  thread_local std::unique_ptr<Exchange> s;
  return s;
}

ExchangePtr newExchange(Connection& c) {
  std::unique_ptr<Exchange> ex = std::move(spare());
  if (!ex) return ExchangePtr(new Exchange(c));
  ex->w.Bind(c.sock, c.site->limits.writeTimeout);
  return ExchangePtr(ex.release());
}

// Readies the exchange of a request that was read and passed its checks.
void exchangeFor(Connection& c, bool keepAlive, Exchange& ex) {
  ex.req.remoteAddr = c.remote;
  ex.w.Begin(std::string_view(ex.req.method) == "HEAD", keepAlive && !ex.req.bodyTooLarge);
}

// ---- Reading without waiting

// The bytes read into the buffer and not yet taken.
std::string_view buffered(const Connection& c) { return {static_cast<const char*>(c.buf.data().data()), c.buf.size()}; }

// The bytes of the empty lines that begin data: they are ignored before a request line.
size_t emptyLines(std::string_view data) {
  size_t n = 0;
  while (data.size() - n >= 2 && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  return n;
}

// A head whose lines all end in CRLF, without a CR or LF elsewhere and without obs-fold (a line
// that starts with a space or tab continuing the previous field). ReadPlain reads only such heads;
// what Beast's parser reads is held to it here.
bool plainLines(std::string_view h) {
  for (size_t i = h.find('\r'); i != std::string_view::npos; i = h.find('\r', i + 1))
    if (i + 1 >= h.size() || h[i + 1] != '\n') return false;
  for (size_t i = h.find('\n'); i != std::string_view::npos; i = h.find('\n', i + 1)) {
    if (i == 0 || h[i - 1] != '\r') return false;
    if (i + 1 < h.size() && (h[i + 1] == ' ' || h[i + 1] == '\t')) return false;
  }
  return true;
}

// Reads a request that has arrived whole from data into ex, with the bytes it takes in used; false
// when it has not, or asks for more than to be served. A plain request is read without Beast's
// parser, which reads the rest.
bool parseArrived(Connection& c, Exchange& ex, std::string_view data, size_t& used) {
  if constexpr (kFastPaths) {
    if (PlainRequest plain; ReadPlain(data, c.site->limits, ex.req, plain)) {
      int64_t body = static_cast<int64_t>(ex.req.body.size());
      if (checkHead(plain.facts, ex.req).kind != Got::request) return false;
      if (plain.facts.hasLength && !fits(c, c.held + body)) return false;
      used = plain.used;
      exchangeFor(c, plain.keepAlive, ex);
      return true;
    }
  }
  Parser p(ex.req, c.site->limits);
  boost::system::error_code ec;
  used = p.put(asio::buffer(data.data(), data.size()), ec);
  if (ec || !p.is_header_done() || !plainLines(data.substr(0, used))) return false;
  if (checkHead(p.facts, ex.req).kind != Got::request || p.facts.wantsContinue) return false;
  if (!p.is_done()) {
    if (auto n = p.content_length(); !n || !fits(c, c.held + static_cast<int64_t>(*n))) return false;
    p.eager(true);
    used += p.put(asio::buffer(data.data() + used, data.size() - used), ec);
    if (ec || !p.is_done()) return false;
  }
  exchangeFor(c, p.keep_alive(), ex);
  return true;
}

// ---- Reading with waits

// Reads more bytes into the buffer, within the budget.
asio::awaitable<boost::system::error_code> readMore(Connection& c) {
  size_t room = c.buf.max_size() - c.buf.size();
  if (room == 0) co_return bhttp::error::buffer_overflow;
  size_t want = std::min({room, kReadChunk, std::max(kReadMin, c.buf.capacity() - c.buf.size())});
  boost::system::error_code ec;
  size_t n = co_await c.sock.async_read_some(c.buf.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  c.buf.commit(n);
  c.held += static_cast<int64_t>(n);
  if (!reserve(c, c.held)) co_return kOverBudget;
  co_return boost::system::error_code{};
}

// The head of the next request. A new connection's first request and a kept-alive connection's
// next one each have their time to begin; the head then has its own from its first byte.
asio::awaitable<Outcome> readHead(Connection& c, Parser& p) {
  const Limits& l = c.site->limits;
  c.deadline.After(c.first ? l.headerTimeout : l.idleTimeout);
  if (!reserve(c, c.held)) co_return refused(503);
  bool started = false;
  for (;;) {
    if (!started) {
      c.buf.consume(emptyLines(buffered(c)));
      if (std::string_view data = buffered(c); data.size() > 1 || (data.size() == 1 && data[0] != '\r')) {
        started = true;
        c.deadline.After(l.headerTimeout);
      }
    }
    if (started) {
      boost::system::error_code ec;
      size_t used = p.put(c.buf.data(), ec);
      // The parser takes whole lines, some before the head is complete.
      if (!plainLines(buffered(c).substr(0, used))) co_return refused(400);
      c.buf.consume(used);
      if (!ec && p.is_header_done()) co_return Outcome{};
      if (ec != bhttp::error::need_more) co_return ec ? outcomeOf(c, ec) : refused(400);
    }
    if (auto ec = co_await readMore(c)) co_return outcomeOf(c, ec);
  }
}

// The body of a request whose head passed its checks.
asio::awaitable<Outcome> readBody(Connection& c, Parser& p) {
  const Limits& l = c.site->limits;
  if (p.is_done()) co_return Outcome{};
  if (auto n = p.content_length(); n && !reserve(c, c.held + static_cast<int64_t>(*n))) co_return refused(503);
  if (p.facts.wantsContinue) {
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    c.deadline.After(l.writeTimeout);
    co_await asio::async_write(c.sock, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Outcome{Got::gone};
  }
  p.eager(true);
  for (;;) {
    if (c.buf.size() > 0) {
      boost::system::error_code ec;
      size_t used = p.put(c.buf.data(), ec);
      c.buf.consume(used);
      if (p.is_done()) co_return Outcome{};
      if (ec && ec != bhttp::error::need_more) co_return outcomeOf(c, ec);
    }
    c.deadline.After(l.bodyTimeout);
    if (auto ec = co_await readMore(c)) co_return outcomeOf(c, ec);
  }
}

// Whether a request that is refused asked with HEAD, whose answer has no body: by its method once
// its request line was read, else by the bytes that begin it.
bool asksHead(const Connection& c, const Request& req) {
  if (!req.method.empty()) return req.method == "HEAD";
  std::string_view data = buffered(c);
  return data.substr(emptyLines(data)).starts_with("HEAD ");
}

// Answers a request that could not be read, then lingers.
asio::awaitable<void> refuse(Connection& c, const Request& req, const Outcome& o) {
  co_await Refuse(c.sock, o.status, o.text, asksHead(c, req), c.deadline, c.site->limits.writeTimeout);
  co_await linger(c);
}

}  // namespace

void Exchange::Clear() {
  rest.reset();
  w.Clear();
  for (std::string* s : {&req.method, &req.target, &req.path, &req.rawPath, &req.rawQuery, &req.host, &req.remoteAddr})
    s->clear();
  req.header.Clear();
  ClearKeepingRoom(req.body);
  req.versionMinor = 1;
  // The stop token stays: the next request of this thread mostly gets the same one (see
  // ClientWatch::Begin).
  req.bodyTooLarge = false;
  out.head.clear();
  out = Outgoing{std::move(out.head)};
}

void Recycle::operator()(Exchange* ex) const {
  std::unique_ptr<Exchange> owned(ex);
  if (spare()) return;
  ex->Clear();
  spare() = std::move(owned);
}

bool reserve(Connection& c, int64_t total) {
  int64_t more = shortfall(c, total);
  if (more == 0) return true;
  if (!c.site->budget.Take(more)) return false;
  c.taken += more;
  return true;
}

void release(Connection& c) {
  if (c.taken) c.site->budget.Give(c.taken);
  c.taken = 0;
  c.held = static_cast<int64_t>(c.buf.size());  // readRequest freed the buffer unless these remain
}

ExchangePtr takeArrived(Connection& c) {
  std::string_view data = unread(c);
  size_t skipped = emptyLines(data);
  ExchangePtr ex;
  size_t used = 0;
  if (skipped < data.size() && fits(c, c.held)) {
    ex = newExchange(c);
    if (!parseArrived(c, *ex, data.substr(skipped), used)) ex.reset();
  }
  consumeUnread(c, ex ? skipped + used : skipped);
  if (ex && c.buf.size() == 0) c.buf.shrink_to_fit();  // as readRequest leaves it
  return ex;
}

asio::awaitable<ExchangePtr> readRequest(Connection& c) {
  auto ex = newExchange(c);
  Request& req = ex->req;
  Parser parser(req, c.site->limits);
  Outcome got = co_await readHead(c, parser);
  // A declared length over the limit is found with the head, which must still pass its checks.
  if (got.kind == Got::request || got.kind == Got::oversized) {
    if (Outcome checked = checkHead(parser.facts, req); checked.kind != Got::request) got = checked;
  }
  if (got.kind == Got::request) got = co_await readBody(c, parser);
  switch (got.kind) {
    case Got::gone: co_return nullptr;
    case Got::refused: co_await refuse(c, req, got); co_return nullptr;
    case Got::oversized:
      // The body is left unread: the handler sees the request without it (bodyTooLarge), and the
      // connection closes after the answer.
      req.bodyTooLarge = true;
      req.body.clear();
      break;
    case Got::request: break;
  }
  exchangeFor(c, parser.keep_alive(), *ex);
  if (c.buf.size() == 0) c.buf.shrink_to_fit();  // no pipelined bytes: a waiting call holds no read buffer
  co_return ex;
}

asio::awaitable<void> linger(Connection& c) {
  // The request is done with: its buffer and budget go back now, not when the connection ends.
  c.buf.clear();
  c.buf.shrink_to_fit();
  c.site->budget.Give(c.taken);
  c.taken = 0;
  boost::system::error_code ec;
  c.sock.shutdown(Socket::shutdown_send, ec);
  c.deadline.After(kLinger);
  std::array<char, 4096> sink;
  for (size_t got = 0; got < kLingerBytes;) {
    size_t n = co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    got += n;
  }
}

}  // namespace http::detail
