// Owns the connection loop, on the io_context a connection was accepted on: a coroutine while the
// connection has requests to serve, reading them with Beast's parser, and a parked read while it
// waits for the next. Its steps: read a request, dispatch it to the handler (which runs inline on
// the I/O thread, and may leave the rest to a coroutine that the loop then awaits), write the
// answer, keep alive or not. Reads and writes run under the connection's deadline; the handler and
// a deferred coroutine run without one.
#include "http/connection.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "http/ascii.h"
#include "http/async.h"
#include "http/client_watch.h"
#include "http/deadline.h"
#include "http/drain.h"
#include "http/request_head.h"
#include "http/response_writer.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 64 * 1024;  // the most one read asks for
constexpr size_t kReadMin = 512;          // the least one read asks room for
// What a connection waiting for its next request reads into: the request line and the few fields
// of a plain API client. The rest of a longer request is read at once, since it has arrived. The
// size fills the connection's record up to 640 bytes, the allocator's size class it takes anyway
// (with g++ and libstdc++ on x86-64).
constexpr size_t kFirstRead = 200;
// The room for the parked read's operation in the connection's record: the 128 bytes Asio makes it
// of here. A larger one, with another Asio, comes from the heap.
constexpr size_t kParkedRoom = 128;
constexpr int64_t kBudgetUnit = 64 * 1024;  // bytes taken from the budget at a time
constexpr milliseconds kLinger{2000};       // reading what a refused client still sends...
constexpr size_t kLingerBytes = 1 << 20;    // ...so that it gets the refusal before the close

// How often the deadlines are looked at: a time-out fires at most a sixteenth late, or a second.
milliseconds tick(const Limits& l) {
  auto m = std::min({l.headerTimeout, l.bodyTimeout, l.writeTimeout, l.idleTimeout});
  return std::clamp(m / 16, milliseconds(10), milliseconds(1000));
}

// A connection's record, held by the coroutine that serves its requests, or by its read while it
// waits for the next. Its end closes the connection.
struct Connection {
  Connection(Socket s, std::shared_ptr<Site> st, void (*e)())
      : sock(std::move(s)),
        site(std::move(st)),
        buf(site->limits.headerBytes + 4096),
        deadline(sock.get_executor(), sock.native_handle(), tick(site->limits)),
        drain(sock),
        ended(e) {}
  ~Connection() {
    drain.Leave();
    deadline.Stop();
    boost::system::error_code ec;
    sock.shutdown(Socket::shutdown_send, ec);
    sock.close(ec);
    site->budget.Give(taken);
    if (ended) ended();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket sock;
  std::shared_ptr<Site> site;
  beast::flat_buffer buf;
  Deadline deadline;
  DrainEntry drain;  // leaves before the socket closes
  void (*ended)();
  ClientWatch watch;
  std::string remote;
  int64_t held = 0;                        // bytes read for the current request
  int64_t taken = 0;                       // budget taken for them, in units
  bool first = true;                       // the connection's first request
  std::array<char, kFirstRead> firstRead;  // an idle connection holds no read buffer, only this
  size_t arrived = 0;                      // bytes of firstRead not yet moved into buf
  // Where the parked read's operation is made (see ParkAllocator).
  alignas(std::max_align_t) std::array<std::byte, kParkedRoom> parkedRoom;
  bool parkedRoomUsed = false;
  uint64_t servedBefore = 0;  // servedHere when its last answer went out (see readOrPark)
};

// The requests this thread has begun to serve.
thread_local uint64_t servedHere = 0;

// Makes the parked read's operation in its connection's record when it fits, so that a wait for
// the next request allocates nothing, and anything else from the heap itself (Asio's default
// allocator would hand a long-lived operation a cached block of any larger size). Asio frees the
// operation before it runs the completion, whose handler owns the connection: the room is free
// again when the next wait begins, and freed while the record is still there.
template <class T>
struct ParkAllocator {
  using value_type = T;
  explicit ParkAllocator(Connection& conn) : c(&conn) {}
  template <class U>
  ParkAllocator(const ParkAllocator<U>& other) : c(other.c) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) <= kParkedRoom && alignof(T) <= alignof(std::max_align_t) && !c->parkedRoomUsed) {
      c->parkedRoomUsed = true;
      return reinterpret_cast<T*>(c->parkedRoom.data());
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) {
    if (reinterpret_cast<std::byte*>(p) == c->parkedRoom.data()) {
      c->parkedRoomUsed = false;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ParkAllocator<U>& other) const {
    return c == other.c;
  }
  Connection* c;
};

// One request and its answer, from its read to the answer's last byte. On the heap: a deferred
// part refers to the request and the writer, which must not move.
struct Exchange {
  explicit Exchange(Connection& c) : w(c.sock, c.site->limits.writeTimeout) {}
  Request req;
  Writer w;
  std::unique_ptr<Deferred> rest;  // what the handler left to a coroutine
  Outgoing out;

  // Back to the state of a new exchange, keeping the room of its strings (a large body's goes).
  void Clear() {
    rest.reset();
    w.Clear();
    for (std::string* s :
         {&req.method, &req.target, &req.path, &req.rawPath, &req.rawQuery, &req.host, &req.remoteAddr})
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
};

// Each thread keeps the last exchange it ended for its next request, so that a request and its
// answer mostly find the room for their strings already there.
struct Recycle {
  static std::unique_ptr<Exchange>& spare() {
    thread_local std::unique_ptr<Exchange> s;
    return s;
  }
  void operator()(Exchange* ex) const {
    std::unique_ptr<Exchange> owned(ex);
    if (spare()) return;
    ex->Clear();
    spare() = std::move(owned);
  }
};
using ExchangePtr = std::unique_ptr<Exchange, Recycle>;

ExchangePtr newExchange(Connection& c) {
  std::unique_ptr<Exchange> ex = std::move(Recycle::spare());
  if (!ex) return ExchangePtr(new Exchange(c));
  ex->w.Bind(c.sock, c.site->limits.writeTimeout);
  return ExchangePtr(ex.release());
}

// What total bytes of the current request need from the budget beyond what it took, in whole units.
int64_t shortfall(const Connection& c, int64_t total) {
  if (total <= c.taken) return 0;
  return (total - c.taken + kBudgetUnit - 1) / kBudgetUnit * kBudgetUnit;
}

// Budget for total bytes of the current request; false when the listener's budget is spent.
bool reserve(Connection& c, int64_t total) {
  int64_t more = shortfall(c, total);
  if (more == 0) return true;
  if (!c.site->budget.Take(more)) return false;
  c.taken += more;
  return true;
}

// Whether the listener's budget has room for total bytes of the current request, taking none: a
// request served at once takes its share only once it has to wait (see serveArrived).
bool fits(const Connection& c, int64_t total) {
  int64_t more = shortfall(c, total);
  return more == 0 || c.site->budget.Fits(more);
}

// The request is done: its budget goes back; bytes already read for the next one count anew.
void release(Connection& c) {
  if (c.taken) c.site->budget.Give(c.taken);
  c.taken = 0;
  c.held = static_cast<int64_t>(c.buf.size());  // readRequest freed the buffer unless these remain
}

const boost::system::error_code kOverBudget = make_error_code(boost::system::errc::not_enough_memory);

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

// The refusal for a failed read: a status, or 0 to close without a word (the peer went away, or
// its time ran out).
int statusFor(const Connection& c, const boost::system::error_code& ec) {
  if (c.deadline.Fired()) return 0;
  if (ec == kOverBudget) return 503;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
  return 0;  // a system error: the connection is gone
}

std::string_view refusalText(int status) {
  switch (status) {
    case 431: return "431 Request Header Fields Too Large";
    case 413: return "413 Request Entity Too Large";
    case 501: return "501 Not Implemented";
    case 503: return "503 Service Unavailable";
    default: return "400 Bad Request";
  }
}

// The bytes of the empty lines that begin data: they are ignored before a request line.
size_t emptyLines(std::string_view data) {
  size_t n = 0;
  while (data.size() - n >= 2 && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  return n;
}
void skipEmptyLines(beast::flat_buffer& buf) {
  buf.consume(emptyLines(std::string_view(static_cast<const char*>(buf.data().data()), buf.size())));
}

// A header whose lines all end in CRLF, without a CR or LF elsewhere and without obs-fold
// (a line that starts with a space or tab continuing the previous field).
bool plainLines(std::string_view h) {
  for (size_t i = h.find('\r'); i != std::string_view::npos; i = h.find('\r', i + 1))
    if (i + 1 >= h.size() || h[i + 1] != '\n') return false;
  for (size_t i = h.find('\n'); i != std::string_view::npos; i = h.find('\n', i + 1)) {
    if (i == 0 || h[i - 1] != '\r') return false;
    if (i + 1 < h.size() && (h[i + 1] == ' ' || h[i + 1] == '\t')) return false;
  }
  return true;
}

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

// The framing and Host checks a request header must pass before its body is read: 0 or a status.
int checkHeader(const HeadFacts& f, const Request& req) {
  if (f.hosts > 1 || (f.hosts == 1 && !validHost(req.host))) return 400;
  if (!f.hasCodings) return 0;
  // Only chunked is read, and it must come last; a length beside a coding is ambiguous.
  if (f.version < 11 || f.hasLength) return 400;
  std::vector<std::string_view> codings;
  for (std::string_view v : req.header.Values("Transfer-Encoding")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = ascii::TrimSpace(v.substr(0, comma).substr(0, v.substr(0, comma).find(';')));
      if (!item.empty()) codings.push_back(item);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (codings.empty() || !ascii::EqualFold(codings.back(), "chunked")) return 400;
  for (size_t i = 0; i + 1 < codings.size(); i++)
    if (ascii::EqualFold(codings[i], "chunked")) return 400;  // chunked twice
  return codings.size() > 1 ? 501 : 0;                        // a coding this server does not decode
}

// Logs the calling thread's stack, a line per frame (the log escapes line breaks within a message).
void logStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && names; i++) base::Log(names[i]);
  free(names);
}

// The length of an "http://" or "https://" prefix of t, the scheme in either case; 0 without one.
size_t absoluteScheme(std::string_view t) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch | 0x20) : ch; };
  auto starts = [&](std::string_view prefix) {
    return t.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), t.begin(), [&](char p, char ch) { return p == lower(ch); });
  };
  return starts("http://") ? 7 : starts("https://") ? 8 : 0;
}

// Completes the parsed request from its target; false when the target cannot be used. The target
// is a path and query ("/a?b"), the same after a scheme and authority ("http://host/a?b"), or "*"
// for OPTIONS, which asks about the server as a whole (its path is then "*").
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

// The header of the next request: 0 when it is in, -1 when the connection ends without a word,
// else the status to refuse it with. A new connection's first request and a kept-alive
// connection's next one each have their time to begin; the header then has its own from its
// first byte.
asio::awaitable<int> readHeader(Connection& c, Parser& p) {
  const Limits& l = c.site->limits;
  c.deadline.After(c.first ? l.headerTimeout : l.idleTimeout);
  if (!reserve(c, c.held)) co_return 503;
  bool started = false;
  for (;;) {
    if (!started) {
      skipEmptyLines(c.buf);
      auto data = static_cast<const char*>(c.buf.data().data());
      if (c.buf.size() > 1 || (c.buf.size() == 1 && data[0] != '\r')) {
        started = true;
        c.deadline.After(l.headerTimeout);
      }
    }
    if (started) {
      boost::system::error_code ec;
      size_t used = p.put(c.buf.data(), ec);
      // The parser takes whole lines, some before the header is complete.
      if (!plainLines(std::string_view(static_cast<const char*>(c.buf.data().data()), used))) co_return 400;
      c.buf.consume(used);
      if (!ec && p.is_header_done()) co_return 0;
      if (ec != bhttp::error::need_more) co_return ec ? statusFor(c, ec) : 400;
    }
    auto ec = co_await readMore(c);
    if (ec) {
      int s = statusFor(c, ec);
      co_return s ? s : -1;
    }
  }
}

// The body of a request whose header passed: as readHeader.
asio::awaitable<int> readBody(Connection& c, Parser& p) {
  const Limits& l = c.site->limits;
  if (p.is_done()) co_return 0;
  if (auto n = p.content_length(); n && !reserve(c, c.held + static_cast<int64_t>(*n))) co_return 503;
  if (p.facts.wantsContinue) {
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    c.deadline.After(l.writeTimeout);
    co_await asio::async_write(c.sock, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return -1;
  }
  p.eager(true);
  for (;;) {
    if (c.buf.size() > 0) {
      boost::system::error_code ec;
      size_t used = p.put(c.buf.data(), ec);
      c.buf.consume(used);
      if (p.is_done()) co_return 0;
      if (ec && ec != bhttp::error::need_more) co_return statusFor(c, ec);
    }
    c.deadline.After(l.bodyTimeout);
    auto ec = co_await readMore(c);
    if (ec) {
      int s = statusFor(c, ec);
      co_return s ? s : -1;
    }
  }
}

// Reads what the client still sends for a moment after the last answer on a connection whose
// request was not read to its end, so that closing with unread data does not reset the connection
// before the answer arrives.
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

// Whether a request that is refused asked with HEAD, whose answer has no body: by its method once
// its request line was read, else by the bytes that begin it.
bool asksHead(const Connection& c, const Request& req) {
  if (!req.method.empty()) return req.method == "HEAD";
  std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
  return data.substr(emptyLines(data)).starts_with("HEAD ");
}

// Answers a request that could not be read, then lingers.
asio::awaitable<void> refuse(Connection& c, const Request& req, int status, std::string_view text) {
  co_await Refuse(c.sock, status, text, asksHead(c, req), c.deadline, c.site->limits.writeTimeout);
  co_await linger(c);
}

// Step 1, while no byte of the next request has arrived: waits for one, within the time a request
// has to begin (see park). enterIdle is false when the drain closes the idle connection instead;
// leaveIdle when the drain closed it, or the peer did.
bool enterIdle(Connection& c) {
  if (!c.drain.EnterIdle()) return false;
  c.deadline.After(c.first ? c.site->limits.headerTimeout : c.site->limits.idleTimeout);
  return true;
}
// n bytes of the next request have been read into firstRead.
void arrivedNow(Connection& c, size_t n) {
  c.arrived = n;
  c.held += static_cast<int64_t>(n);
}
bool leaveIdle(Connection& c, const boost::system::error_code& ec, size_t n) {
  if (!ec) arrivedNow(c, n);
  bool on = c.drain.LeaveIdle(ec == asio::error::operation_aborted);
  return on && (!ec || ec == asio::error::operation_aborted);
}

// The bytes the next request is read from: those of the parked read until they move into the
// buffer, which a request served from them alone never needs.
std::string_view unread(const Connection& c) {
  if (c.arrived) return {c.firstRead.data(), c.arrived};
  return {static_cast<const char*>(c.buf.data().data()), c.buf.size()};
}

// Moves the bytes of the parked read from `from` on into the buffer.
void keepArrived(Connection& c, size_t from) {
  if (from < c.arrived) {
    size_t n = c.arrived - from;
    c.buf.commit(asio::buffer_copy(c.buf.prepare(std::max(n, kReadMin)), asio::buffer(c.firstRead.data() + from, n)));
  }
  c.arrived = 0;
}

// Consumes n bytes of what unread gave.
void consumeUnread(Connection& c, size_t n) {
  if (c.arrived) {
    keepArrived(c, n);
  } else {
    c.buf.consume(n);
  }
}

// The checks of a parsed request before it is served: empty, or the text it is refused with.
std::string_view checkRequest(Request& req, const HeadFacts& f) {
  if (!buildRequest(req, f.version)) return "400 Bad Request";
  if (f.version >= 11 && f.hosts == 0) return "400 Bad Request: missing required Host header";
  return {};
}

// Readies the exchange of a request that was read and passed its checks.
void exchangeFor(Connection& c, bool keepAlive, Exchange& ex) {
  ex.req.remoteAddr = c.remote;
  ex.w.Begin(std::string_view(ex.req.method) == "HEAD", keepAlive && !ex.req.bodyTooLarge);
}

// Reads a request that has arrived whole from data into ex, with the bytes it takes in used; false
// when it has not, or asks for more than to be served. A plain request is read without Beast's
// parser, which reads the rest.
bool parseArrived(Connection& c, Exchange& ex, std::string_view data, size_t& used) {
  if (PlainRequest plain; ReadPlain(data, c.site->limits, ex.req, plain)) {
    int64_t body = static_cast<int64_t>(ex.req.body.size());
    if (checkHeader(plain.facts, ex.req) || (plain.facts.hasLength && !fits(c, c.held + body)) ||
        !checkRequest(ex.req, plain.facts).empty())
      return false;
    used = plain.used;
    exchangeFor(c, plain.keepAlive, ex);
    return true;
  }
  Parser p(ex.req, c.site->limits);
  boost::system::error_code ec;
  used = p.put(asio::buffer(data.data(), data.size()), ec);
  if (ec || !p.is_header_done() || !plainLines(data.substr(0, used)) || checkHeader(p.facts, ex.req)) return false;
  if (p.facts.wantsContinue) return false;
  if (!p.is_done()) {
    if (auto n = p.content_length(); !n || !fits(c, c.held + static_cast<int64_t>(*n))) return false;
    p.eager(true);
    used += p.put(asio::buffer(data.data() + used, data.size() - used), ec);
    if (ec || !p.is_done()) return false;
  }
  if (!checkRequest(ex.req, p.facts).empty()) return false;
  exchangeFor(c, p.keep_alive(), ex);
  return true;
}

// Step 1, without waiting: the request in the buffer when all of it has arrived and it asks for
// nothing but to be served, the usual case. Otherwise nothing is consumed, and readRequest reads
// the request anew, with its waits and refusals.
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

// Step 1: reads the next request. Nothing when the connection ends, either because the peer
// closed it or because the request could not be read (it has then been refused).
asio::awaitable<ExchangePtr> readRequest(Connection& c) {
  auto ex = newExchange(c);
  Parser parser(ex->req, c.site->limits);
  int status = co_await readHeader(c, parser);
  // A declared length over the limit is found with the header, which must still pass its checks.
  if (status == 0 || status == 413) {
    if (int bad = checkHeader(parser.facts, ex->req)) status = bad;
  }
  if (status == 0) status = co_await readBody(c, parser);
  Request& req = ex->req;
  // A body over the limit is left unread: the handler sees the request without it (bodyTooLarge)
  // and the connection closes after the answer.
  req.bodyTooLarge = status == 413;
  if (status != 0 && !req.bodyTooLarge) {
    if (status > 0) co_await refuse(c, req, status, refusalText(status));
    co_return nullptr;
  }
  if (req.bodyTooLarge) req.body.clear();
  if (auto refusal = checkRequest(req, parser.facts); !refusal.empty()) {
    co_await refuse(c, req, 400, refusal);
    co_return nullptr;
  }
  exchangeFor(c, parser.keep_alive(), *ex);
  if (c.buf.size() == 0) c.buf.shrink_to_fit();  // no pipelined bytes: a waiting call holds no read buffer
  co_return ex;
}

// Ends the request's watch, whose state goes back to the thread at once: the next request of any
// connection served before this one parks finds it there.
void endWatch(Connection& c) {
  c.watch.End();
  c.watch.Drop();
}

// OPTIONS * asks what the server as a whole allows (RFC 9110 section 9.3.7); no route takes it.
void answerServerOptions(ResponseWriter& w) {
  w.header().Set("Allow", "GET, HEAD, POST, OPTIONS");
  w.WriteHeader(200);
}

// Step 2: runs the handler on this thread, with the client watch armed should it block and no
// time-out: a function takes as long as it takes. False when the handler failed; its failure is
// logged and the connection closes without an answer. When the handler deferred the rest of the
// request, rest holds it and the watch stays armed.
bool dispatch(Connection& c, Request& req, Writer& w, std::unique_ptr<Deferred>& rest) {
  c.deadline.Clear();
  c.watch.Begin(c.sock, req.stop);
  bool ok = true;
  try {
    if (req.path == "*") {
      answerServerOptions(w);
    } else {
      c.site->handler(w, req);
    }
  } catch (const std::exception& e) {
    ok = false;
    base::Log("http: panic serving " + c.remote + ": " + e.what());
    logStack();
  } catch (...) {
    ok = false;
    base::Log("http: panic serving " + c.remote + ": unknown exception");
    logStack();
  }
  if (ok) rest = w.TakeDeferred();
  if (rest) {
    c.watch.ArmSoon();
    return true;
  }
  endWatch(c);
  return ok && !w.Failed();
}

// Step 2, after the handler: begins the answer, whose header says whether the connection stays.
void beginAnswer(Exchange& ex) {
  if (Draining()) ex.w.EndKeepAlive();
}

// Step 4: the request is done. False when the connection ends after it (then a request whose body
// was left unread still needs linger).
bool endRequest(Connection& c, Exchange& ex) {
  c.drain.RequestEnds();
  if (ex.req.bodyTooLarge) return false;
  release(c);
  return ex.w.KeepAlive();
}

// Steps 2 to 4 of a request that had to wait: from its deferred part, if any, or from the rest of
// its answer. False when the connection ends. The deferred part runs here, on this thread, with the
// client watched and no time-out; a call that waits so holds no thread.
asio::awaitable<bool> finishRequest(Connection& c, ExchangePtr ex) {
  const Limits& l = c.site->limits;
  if (ex->rest) {
    std::optional<std::string> failure;
    try {
      co_await static_cast<Coroutine&>(*ex->rest).Start();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    endWatch(c);
    ex->rest.reset();
    if (failure) {
      base::Log("http: panic serving " + c.remote + ": " + *failure);
      logStack();
      co_return false;
    }
    if (ex->w.Failed()) co_return false;
    beginAnswer(*ex);
    if (SendNow(c.sock, ex->w, ex->out) == Sent::failed) co_return false;  // step 3: write the answer
  }
  if (!co_await SendRest(c.sock, ex->out, c.deadline, l.writeTimeout)) co_return false;
  bool on = endRequest(c, *ex);
  if (ex->req.bodyTooLarge) co_await linger(c);  // the body was left unread
  co_return on;
}

// What became of a request served as far as it goes without waiting.
enum class Served { next, closed, waits };

// Steps 2 and 3 without waiting: the handler, and the answer as far as the socket takes it at
// once. waits leaves ex holding the rest, for finishRequest.
Served serveNow(Connection& c, Exchange& ex) {
  servedHere++;
  c.drain.RequestBegins();
  if (!dispatch(c, ex.req, ex.w, ex.rest)) return Served::closed;
  if (ex.rest) return Served::waits;
  beginAnswer(ex);
  switch (SendNow(c.sock, ex.w, ex.out)) {
    case Sent::failed: return Served::closed;
    case Sent::some: return Served::waits;
    case Sent::all: break;
  }
  if (ex.req.bodyTooLarge) return Served::waits;  // finishRequest lingers
  return endRequest(c, ex) ? Served::next : Served::closed;
}

// Steps 1 to 4 of one request, in a frame of its own, so that the request's state does not stay
// in the connection's frame while it waits for the next. False when the connection ends.
asio::awaitable<bool> serveRequest(Connection& c) {
  auto ex = co_await readRequest(c);
  if (!ex) co_return false;
  switch (serveNow(c, *ex)) {
    case Served::next: co_return true;
    case Served::closed: co_return false;
    case Served::waits: co_return co_await finishRequest(c, std::move(ex));
  }
  co_return false;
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

namespace {

void parkLater(std::unique_ptr<Connection> c);

// Serves requests as long as they follow each other without a pause, then parks the connection:
// first the one that had to wait (ex, if any), then those read here.
asio::awaitable<void> serveBusy(std::unique_ptr<Connection> c, ExchangePtr ex) {
  bool open = false;
  try {
    bool on = ex ? co_await finishRequest(*c, std::move(ex)) : co_await serveRequest(*c);
    while (on) {
      c->first = false;
      if (c->buf.size() == 0) {  // no pipelined request is waiting
        open = true;
        break;
      }
      on = co_await serveRequest(*c);
    }
  } catch (const std::exception& e) {
    base::Log("http: connection from " + c->remote + " failed: " + e.what());
  }
  if (open) parkLater(std::move(c));
}

void park(std::unique_ptr<Connection> c);
void readOrPark(std::unique_ptr<Connection> c);

// Reads the next request, or parks the connection, once the thread has served what else is ready:
// right after an answer the client has not sent its next request yet, and a read then would cost a
// system call that finds nothing. Made later, it mostly finds the next request. Deferred, not
// posted: as the continuation of the handler at hand it waits in the thread's own queue, which
// joins the shared one when that handler returns, and takes no lock of its own. Each step is a
// handler of its own, so that requests served one after another on a connection never nest.
void parkLater(std::unique_ptr<Connection> c) {
  c->servedBefore = servedHere;
  auto exec = c->sock.get_executor();
  asio::defer(exec, [c = std::move(c)]() mutable { readOrPark(std::move(c)); });
}

// Serves the requests that have arrived whole, one after another, on this thread and without a
// coroutine, the usual case; hands the connection to serveBusy at the first request that has to
// wait: for more of its bytes, for its deferred part, or for the socket to take its answer.
void serveArrived(std::unique_ptr<Connection> c) {
  try {
    for (;;) {
      auto ex = takeArrived(*c);
      if (ex) {
        switch (serveNow(*c, *ex)) {
          case Served::next:
            ex.reset();
            c->first = false;
            if (c->buf.size() > 0) continue;
            parkLater(std::move(c));
            return;
          case Served::closed: return;
          case Served::waits:
            // Its bytes count while it waits. Should other requests have filled the budget
            // since the check, it goes on uncounted: it is read, and refusing it now would
            // free nothing.
            reserve(*c, c->held);
            break;
        }
      }
      auto exec = c->sock.get_executor();
      asio::co_spawn(exec, serveBusy(std::move(c), std::move(ex)), asio::detached);
      return;
    }
  } catch (const std::exception& e) {
    base::Log("http: connection from " + (c ? c->remote : std::string("?")) + " failed: " + e.what());
  }
}

// The completion of the parked read, which owns the connection. Its operation is made in the
// connection's record (ParkAllocator). It counts as a continuation of the handler that parked the
// connection: a read that finds its bytes at once completes through the thread's own queue, as
// parkLater's step does, without a lock.
struct Resume {
  using allocator_type = ParkAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(*room); }
  friend bool asio_handler_is_continuation(Resume*) { return true; }

  void operator()(const boost::system::error_code& ec, size_t n) {
    try {
      if (leaveIdle(*c, ec, n)) serveArrived(std::move(c));
    } catch (const std::exception& e) {
      base::Log(std::string("http: connection failed: ") + e.what());
    }
  }

  Connection* room;  // the record, for the allocator whichever Resume holds it
  std::unique_ptr<Connection> c;
};

// Between requests a connection is its record and one read into its small array: no coroutine
// frame and no read buffer. The read, not a wait for readiness, asks nothing of the poller when the
// bytes are there, and nothing more of it than the first time when they are not. Its bytes begin
// the next request. The drain cancels the read of an idle connection; its deadline shuts the
// socket down, which ends the read.
void park(std::unique_ptr<Connection> c) {
  try {
    if (!enterIdle(*c)) return;
    Socket& sock = c->sock;
    auto into = asio::buffer(c->firstRead);
    Connection* room = c.get();
    sock.async_read_some(into, Resume{room, std::move(c)});
  } catch (const std::exception& e) {
    base::Log(std::string("http: connection failed: ") + e.what());
  }
}

// On the connection's own thread: the read of park tried first as a plain system call, whose bytes
// are served at once, without an operation and a round through the scheduler and the locks of
// both, and without the connection going idle, which concerns only a connection that waits. It is
// tried when the thread has served other requests since the connection's answer: then the next
// request has mostly arrived (see parkLater). Otherwise the client has had little time to send it,
// and the connection parks at once, whose read tries the socket once: so a lone client costs no
// more system calls than that.
void readOrPark(std::unique_ptr<Connection> c) {
  try {
    if (servedHere != c->servedBefore) {
      ssize_t n = ::syscall(SYS_recvfrom, c->sock.native_handle(), c->firstRead.data(), c->firstRead.size(),
                            MSG_DONTWAIT, nullptr, nullptr);
      if (n > 0) {
        arrivedNow(*c, static_cast<size_t>(n));
        serveArrived(std::move(c));
        return;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;  // the peer is gone
    }
    park(std::move(c));
  } catch (const std::exception& e) {
    base::Log(std::string("http: connection failed: ") + e.what());
  }
}

}  // namespace

void ServeConnection(Socket sock, std::shared_ptr<Site> site, void (*ended)()) {
  try {
    auto c = std::make_unique<Connection>(std::move(sock), std::move(site), ended);
    boost::system::error_code ec;
    c->remote = EndpointText(c->sock.remote_endpoint(ec));
    park(std::move(c));
  } catch (const std::exception& e) {
    base::Log(std::string("http: connection failed: ") + e.what());
  }
}

}  // namespace http::detail
