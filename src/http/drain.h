// The drain that Shutdown runs, and what the accept loops and connection loops observe of it.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "http/socket.h"

namespace http::detail {

// True once Shutdown has begun.
bool Draining();

// A listener joins with the function that makes its accept loop end (called once, from
// Shutdown's thread); false when the drain has already begun, and then it must not serve.
bool ListenerOpens(std::function<void()> stop);
// The listener has accepted what was pending and closed.
void ListenerCloses();

// An accepted connection, counted from before its loop starts until its Connection leaves.
void ConnectionAccepted();

// One per connection, for its lifetime: lets Shutdown close the connection while it waits
// idle for its next request (a second into the drain, so that a proxy uses up its idle connections
// first), and counts the
// requests it is handling.
//
// Threads: the connection's own thread calls everything but WakeIdle, which Shutdown's thread calls
// under the list's lock with the connection's own lock held. The socket object is touched from
// there only to cancel its pending read while the connection is idle (it then has no other
// operation in flight); Asio's per-descriptor mutex guards that cancel against the read.
class DrainEntry {
 public:
  explicit DrainEntry(Socket& sock);
  ~DrainEntry() { Leave(); }
  DrainEntry(const DrainEntry&) = delete;
  DrainEntry& operator=(const DrainEntry&) = delete;

  // Before waiting for the first byte of the next request: false when the drain has begun and no
  // request is waiting on the socket, so the connection closes instead.
  bool EnterIdle();
  // After that wait; true when the connection should read on (a request arrived, or the wait
  // ended for a reason the read will see), false when the drain closed it.
  bool LeaveIdle(bool cancelled);

  // Brackets the handling of one request, from its arrival until its answer is sent.
  void RequestBegins();
  void RequestEnds();

  // Takes the connection off the list; it is no longer counted. Called before the socket closes.
  void Leave();

  // Shutdown's part: cancels the reads of the idle connections that have no request waiting.
  static void WakeIdle();

 private:
  void wake();

  Socket& sock_;
  // A lock of one byte: thousands of idle connections each hold one, and only the drain ever waits
  // for it, for a few instructions.
  class SpinLock {
   public:
    void lock() {
      while (f_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { f_.clear(std::memory_order_release); }

   private:
    std::atomic_flag f_;
  };
  SpinLock mu_;
  bool idle_ = false;
  bool handling_ = false;
  bool listed_ = false;
  DrainEntry* prev_ = nullptr;
  DrainEntry* next_ = nullptr;
};

}  // namespace http::detail
