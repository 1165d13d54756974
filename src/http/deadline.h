// Time-outs of a connection's reads and writes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

namespace http::detail {

// Shuts a connection's socket down when its current read or write passes its deadline, which ends
// that operation with an error. The connection loop moves the deadline as it goes (a store, no
// timer operation). One sweep per io_context looks at the deadlines of all its connections every
// `tick` (the shortest tick of the connections on it), so a connection holds no timer of its own:
// a deadline fires within a tick after it passes.
//
// Threads: After, Clear and Fired are called by the connection's coroutine; the sweep may run on
// another thread of the connection's io_context. They share only the atomic deadline. The sweep
// shuts the descriptor down (a system call, not a use of the socket object) under the sweep's
// mutex, which Stop also takes to leave the sweep before the socket closes, so it never touches a
// closed or reused descriptor; the sweep fires a deadline by compare-exchange, so one that the
// coroutine has moved does not fire (see After).
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, int fd, std::chrono::milliseconds tick);
  ~Deadline() { Stop(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The current operation must make progress within d from now.
  void After(std::chrono::milliseconds d);
  // No time-out until the next After (a handler is running).
  void Clear();
  // The deadline passed and the socket was shut down (unless the deadline moved as it fired).
  bool Fired() const;
  // Ends the watch; call before closing the socket.
  void Stop();

  class Sweep;

 private:
  friend class Sweep;
  std::atomic<int64_t> at_;  // steady-clock nanoseconds, or one of the marks in deadline.cpp
  int fd_;
  Sweep* sweep_ = nullptr;  // null once stopped
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
};

}  // namespace http::detail
