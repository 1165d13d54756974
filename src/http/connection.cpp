// A connection's life, on the io_context it was accepted on. Its states, and the one function
// where each moves to the next:
//
//   waiting    no byte of the next request yet: the connection is parked, its record and one read
//              into it (connection_idle.cpp)                            -> head, by arrive
//   head       the request line and fields, read (connection_read.cpp) at once when all of the
//              request has come (takeArrived), else with waits (readRequest), then checked
//                                                   -> body, by checkHead; or lingering, by refuse
//   body       read with the head when it has come, else with waits     -> handling, by serveNow
//   handling   the handler, inline on this thread (dispatch); a part it defers runs in the
//              connection's coroutine, with the client watched and no time-out (finishRequest)
//                                                                       -> writing, by answer
//   writing    the answer, as far as the socket takes it at once, the rest in the coroutine under
//              the write time-out (SendRest)          -> idle, lingering or closed, by endRequest
//   idle       kept alive after an answer: the next request is read once the thread has served
//              what else is ready (parkLater, connection_idle.cpp)
//                                                                -> head or waiting, by readOrPark
//   lingering  a refusal, or the answer to a request whose body was left unread, is out: what the
//              client still sends is read for a moment                 -> closed, by linger
//   closed     the record ends, and the socket with it (~Connection).
//
// The requests that have arrived whole are served one after another without a coroutine
// (serveArrived), the usual case; the first that has to wait (for more of its bytes, for its
// deferred part, or for the socket to take its answer) hands the connection to a coroutine
// (serveBusy), which serves on while requests follow each other without a pause. Reads and writes
// run under the connection's deadline; the handler and a deferred part run without one.
#include "http/connection.h"

#include <execinfo.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "http/async.h"
#include "http/connection_parts.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// What became of a request served as far as it goes without waiting.
enum class Served { next, closed, waits };
// What follows an answer that is out.
enum class After { next, linger, close };

asio::awaitable<void> serveBusy(std::unique_ptr<Connection> c, ExchangePtr ex);
asio::awaitable<bool> serveRequest(Connection& c);
Served serveNow(Connection& c, Exchange& ex);
bool dispatch(Connection& c, Request& req, Writer& w, std::unique_ptr<Deferred>& rest);
Sent answer(Connection& c, Exchange& ex);
asio::awaitable<bool> finishRequest(Connection& c, ExchangePtr ex);
After endRequest(Connection& c, Exchange& ex);

// How often the deadlines are looked at: a time-out fires at most a sixteenth late, or a second.
milliseconds tick(const Limits& l) {
  auto m = std::min({l.headerTimeout, l.bodyTimeout, l.writeTimeout, l.idleTimeout});
  return std::clamp(m / 16, milliseconds(10), milliseconds(1000));
}

}  // namespace

#if defined(__x86_64__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
static_assert(sizeof(Connection) == kRecordSize,
              "the connection's record no longer fills its allocator size class: kFirstRead takes what is left");
#endif

Connection::Connection(Socket s, std::shared_ptr<Site> st, void (*e)())
    : sock(std::move(s)),
      site(std::move(st)),
      buf(site->limits.headerBytes + 4096),
      deadline(sock.get_executor(), sock.native_handle(), tick(site->limits)),
      drain(sock),
      ended(e) {}

Connection::~Connection() {
  drain.Leave();
  deadline.Stop();
  boost::system::error_code ec;
  sock.shutdown(Socket::shutdown_send, ec);
  sock.close(ec);
  site->budget.Give(taken);
  if (ended) ended();
}

// A new connection waits for its first request.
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

// Serves the requests that have arrived whole, one after another, on this thread and without a
// coroutine; hands the connection to serveBusy at the first request that has to wait.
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

namespace {

// Serves requests as long as they follow each other without a pause, then leaves the connection
// idle: first the one that had to wait (ex, if any), then those read here.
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

// One request read with waits and served, in a frame of its own, so that the request's state does
// not stay in the connection's frame while it waits for the next. False when the connection ends.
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

// The handler, and the answer as far as the socket takes it at once. waits leaves ex holding the
// rest, for finishRequest.
Served serveNow(Connection& c, Exchange& ex) {
  servedHere++;
  c.drain.RequestBegins();
  if (!dispatch(c, ex.req, ex.w, ex.rest)) return Served::closed;
  if (ex.rest) return Served::waits;
  switch (answer(c, ex)) {
    case Sent::gone: return Served::closed;
    case Sent::some: return Served::waits;
    case Sent::all: break;
  }
  if (ex.req.bodyTooLarge) return Served::waits;  // finishRequest lingers
  return endRequest(c, ex) == After::next ? Served::next : Served::closed;
}

// Logs the calling thread's stack, a line per frame (the log escapes line breaks within a message).
void logStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && names; i++) base::Log(names[i]);
  free(names);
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

// Runs the handler on this thread, with the client watch armed should it block and no time-out: a
// function takes as long as it takes. False when the handler failed; its failure is logged and the
// connection closes without an answer. When the handler deferred the rest of the request, rest
// holds it and the watch stays armed.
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

// Begins the answer, whose header says whether the connection stays, and sends it as far as the
// socket takes it at once.
Sent answer(Connection& c, Exchange& ex) {
  if (Draining()) ex.w.EndKeepAlive();
  return SendNow(c.sock, ex.w, ex.out);
}

// The rest of a request that had to wait: its deferred part, if any, then the rest of its answer.
// False when the connection ends. The deferred part runs here, on this thread; a call that waits
// so holds no thread.
asio::awaitable<bool> finishRequest(Connection& c, ExchangePtr ex) {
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
    if (ex->w.Failed() || answer(c, *ex) == Sent::gone) co_return false;
  }
  if (!co_await SendRest(c.sock, ex->out, c.deadline, c.site->limits.writeTimeout)) co_return false;
  switch (endRequest(c, *ex)) {
    case After::next: co_return true;
    case After::linger: co_await linger(c); co_return false;
    case After::close: co_return false;
  }
  co_return false;
}

// The answer is out: the request is done, and the connection reads its next one, lingers (the
// request's body was left unread) or closes.
After endRequest(Connection& c, Exchange& ex) {
  c.drain.RequestEnds();
  if (ex.req.bodyTooLarge) return After::linger;
  release(c);
  return ex.w.KeepAlive() ? After::next : After::close;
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

}  // namespace http::detail
