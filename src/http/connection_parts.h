// A connection's record and the steps its three files share: connection.cpp tells its life,
// connection_read.cpp reads and checks its requests, connection_idle.cpp holds it between them.
// Only those files include this header.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/client_watch.h"
#include "http/connection.h"
#include "http/deadline.h"
#include "http/drain.h"
#include "http/response_writer.h"

#ifndef ZZ_FAST_PATHS
#define ZZ_FAST_PATHS 1
#endif

namespace http::detail {

// The quick reading of plain requests that arrived whole (ReadPlain) and the direct read of a kept
// connection's next request (readOrPark). A build without them (ZZ_FAST_PATHS=OFF) reads every
// request with Beast's parser and parks every kept connection with Asio's read: the tests run the
// listener both ways.
constexpr bool kFastPaths = ZZ_FAST_PATHS;

// What a connection waiting for its next request reads into: the request line and the few fields
// of a plain API client. The rest of a longer request is read at once, since it has arrived. The
// size fills the connection's record up to kRecordSize (see the check in connection.cpp).
inline constexpr size_t kFirstRead = 216;
// The allocator's size class the record takes anyway (with g++ and libstdc++ on x86-64).
inline constexpr size_t kRecordSize = 640;
// The room for the parked read's operation in the connection's record: what Asio makes it of here
// (see the check in connection_idle.cpp). A larger one, with another Asio, comes from the heap.
inline constexpr size_t kParkedRoom = 128;
// The least room a read into the buffer asks for.
inline constexpr size_t kReadMin = 512;

// A connection's record, held by the coroutine that serves its requests, or by its read while it
// waits for the next. Its end closes the connection.
struct Connection {
  Connection(Socket s, std::shared_ptr<Site> st, void (*e)());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket sock;
  std::shared_ptr<Site> site;
  boost::beast::flat_buffer buf;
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
constinit inline thread_local uint64_t servedHere = 0;

// One request and its answer, from its read to the answer's last byte. On the heap: a deferred
// part refers to the request and the writer, which must not move. Each thread keeps the last one
// it ended for its next request (ExchangePtr), so that a request and its answer mostly find the
// room for their strings already there.
struct Exchange {
  explicit Exchange(Connection& c) : w(c.sock, c.site->limits.writeTimeout) {}
  Request req;
  Writer w;
  std::unique_ptr<Deferred> rest;  // what the handler left to a coroutine
  Outgoing out;

  // Back to the state of a new exchange, keeping the room of its strings (a large body's goes).
  void Clear();
};
struct Recycle {
  void operator()(Exchange* ex) const;
};
using ExchangePtr = std::unique_ptr<Exchange, Recycle>;

// How reading a request ended.
enum class Got {
  request,    // it is in, and passed its checks
  oversized,  // as request, but its body is over the limit and was left unread
  gone,       // the connection ends without a word: the peer went away, or its time ran out
  refused,    // it is answered with status and text, and the connection closes
};
struct Outcome {
  Got kind = Got::request;
  int status = 0;
  std::string_view text;
};

// ---- connection.cpp: the life
// Serves the requests that have arrived whole, and the rest from the first that must wait.
void serveArrived(std::unique_ptr<Connection> c);

// ---- connection_read.cpp: reading and checking a request
// The next request if all of it has arrived and it asks for nothing but to be served, else null,
// with nothing consumed: readRequest then reads it.
ExchangePtr takeArrived(Connection& c);
// Reads the next request, waiting for its bytes; null when the connection ends (a request that
// could not be read has then been refused).
boost::asio::awaitable<ExchangePtr> readRequest(Connection& c);
// Budget for total bytes of the current request; false when the listener's budget is spent.
bool reserve(Connection& c, int64_t total);
// The request is done: its budget goes back; bytes already read for the next one count anew.
void release(Connection& c);
// Reads what the client still sends for a moment before the close, so that the close does not
// reset the connection before the last answer arrives.
boost::asio::awaitable<void> linger(Connection& c);

// ---- connection_idle.cpp: between requests
// Waits for the next request with a read into the record.
void park(std::unique_ptr<Connection> c);
// Reads the next request, or parks, once the thread has served what else is ready.
void parkLater(std::unique_ptr<Connection> c);
// The bytes the next request is read from: those of the parked read until they move into the
// buffer, which a request served from them alone never needs.
inline std::string_view unread(const Connection& c) {
  if (c.arrived) return {c.firstRead.data(), c.arrived};
  return {static_cast<const char*>(c.buf.data().data()), c.buf.size()};
}
// Consumes n bytes of what unread gave, moving the rest of the parked read's into the buffer.
void consumeUnread(Connection& c, size_t n);

}  // namespace http::detail
