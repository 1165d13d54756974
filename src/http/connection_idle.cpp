// A connection between its requests: kept alive after an answer (parkLater, readOrPark), or
// parked with one read into its record while no byte of its next request has come (park), and
// woken by that read (Resume). Both ways end in arrive, which hands the bytes to serveArrived.
//
// Between requests a connection is its record and one read into its small array: no coroutine
// frame and no read buffer. The read, not a wait for readiness, asks nothing of the poller when
// the bytes are there, and nothing more of it than the first time when they are not. The drain
// cancels the read of an idle connection; its deadline shuts the socket down, which ends the read.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <type_traits>

#include "base/log.h"
#include "http/connection_parts.h"
#include "http/nocancel.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;

void readOrPark(std::unique_ptr<Connection> c);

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

// n bytes of the next request have been read into firstRead: it is read and served.
void arrive(std::unique_ptr<Connection> c, size_t n) {
  c->arrived = n;
  c->held += static_cast<int64_t>(n);
  serveArrived(std::move(c));
}

// The completion of the parked read, which owns the connection. Its operation is made in the
// connection's record (ParkAllocator). It counts as a continuation of the handler that parked the
// connection: a read that finds its bytes at once completes through the thread's own queue, as
// parkLater's step does, without a lock.
struct Resume {
  using allocator_type = ParkAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(*room); }
  friend bool asio_handler_is_continuation(Resume*) { return true; }

  // Ends the wait: the drain may have cancelled it (a request that arrived meanwhile is still
  // served), the peer closed, or the bytes are there.
  void operator()(const boost::system::error_code& ec, size_t n) {
    try {
      bool cancelled = ec == asio::error::operation_aborted;
      if (!c->drain.LeaveIdle(cancelled) || (ec && !cancelled)) return;
      if (ec) {
        serveArrived(std::move(c));  // cancelled, but a request is waiting: Beast's read takes it
      } else {
        arrive(std::move(c), n);
      }
    } catch (const std::exception& e) {
      base::Log(std::string("http: connection failed: ") + e.what());
    }
  }

  Connection* room;  // the record, for the allocator whichever Resume holds it
  std::unique_ptr<Connection> c;
};

// The parked read's operation as this Asio makes it, for the room kept for it in the record.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
using ParkedOp = asio::detail::reactive_socket_recv_op<asio::mutable_buffer, Resume, Socket::executor_type>;
static_assert(sizeof(ParkedOp) <= kParkedRoom && alignof(ParkedOp) <= alignof(std::max_align_t),
              "the parked read's operation no longer fits its room in the connection's record");
#endif

}  // namespace

// Waits, within the time a request has to begin, for the first byte of the next request; the
// drain closes an idle connection instead (EnterIdle).
void park(std::unique_ptr<Connection> c) {
  try {
    if (!c->drain.EnterIdle()) return;
    c->deadline.After(c->first ? c->site->limits.headerTimeout : c->site->limits.idleTimeout);
    Socket& sock = c->sock;
    auto into = asio::buffer(c->firstRead);
    Connection* room = c.get();
    sock.async_read_some(into, Resume{room, std::move(c)});
  } catch (const std::exception& e) {
    base::Log(std::string("http: connection failed: ") + e.what());
  }
}

// Right after an answer the client has not sent its next request yet, and a read then would cost
// a system call that finds nothing. Made later, once the thread has served what else is ready, it
// mostly finds the next request. Deferred, not posted: as the continuation of the handler at hand
// it waits in the thread's own queue, which joins the shared one when that handler returns, and
// takes no lock of its own. Each step is a handler of its own, so that requests served one after
// another on a connection never nest.
void parkLater(std::unique_ptr<Connection> c) {
  c->servedBefore = servedHere;
  auto exec = c->sock.get_executor();
  asio::defer(exec, [c = std::move(c)]() mutable { readOrPark(std::move(c)); });
}

namespace {

// On the connection's own thread: the read of park tried first as a plain system call, whose bytes
// are served at once, without an operation and a round through the scheduler and the locks of
// both, and without the connection going idle, which concerns only a connection that waits. It is
// tried when the thread has served other requests since the connection's answer: then the next
// request has mostly arrived (see parkLater). Otherwise the client has had little time to send it,
// and the connection parks at once, whose read tries the socket once: so a lone client costs no
// more system calls than that.
void readOrPark(std::unique_ptr<Connection> c) {
  try {
    if (kFastPaths && servedHere != c->servedBefore) {
      ssize_t n = RecvNoCancel(c->sock.native_handle(), c->firstRead.data(), c->firstRead.size(), MSG_DONTWAIT);
      if (n > 0) {
        arrive(std::move(c), static_cast<size_t>(n));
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

void consumeUnread(Connection& c, size_t n) {
  if (!c.arrived) {
    c.buf.consume(n);
    return;
  }
  if (n < c.arrived) {
    size_t left = c.arrived - n;
    auto room = c.buf.prepare(std::max(left, kReadMin));
    c.buf.commit(asio::buffer_copy(room, asio::buffer(c.firstRead.data() + n, left)));
  }
  c.arrived = 0;
}

}  // namespace http::detail
