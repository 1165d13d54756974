// The client watch: stops a request's stop token when its peer goes away while a handler blocks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <stop_token>

#include "http/socket.h"

namespace http::detail {

// One per connection; Begin and End bracket each request on the connection's thread: the handler
// call and, when the handler deferred the rest (http/async.h), the coroutine that finishes it.
//
// Thread safety. During a handler's Blocking call two threads touch this connection: the
// handler's thread, which may write the response synchronously on the socket, and an extra thread
// running the connection's io_context, which may run the completion of the watch's async_wait.
// That completion peeks at the descriptor with recv(MSG_PEEK) under the shared state's mutex and
// only while `active`, which End clears under the same mutex before the socket can be closed, so
// it never sees a closed or reused descriptor. When the peek finds nothing (the poller reports
// edges, and one from before the wait completes it at once), it starts the wait again, the one use
// of the socket object off the handler's thread, under the same mutex and condition as the posted
// arm of ArmSoon. Begin and End skip the mutex while the connection holds the only reference to the
// state: then no arm or wait exists that could look at it. The socket
// object itself is used by one thread at a time: the coroutine of the connection (whose handler
// does the synchronous writes) has no other operation in flight while the handler runs, and
// End's cancel runs after the handler is back; the reactor's per-descriptor state that the
// pending wait and the cancel share is guarded by Asio's own mutex. A deferred coroutine runs on
// the connection's own thread, like the handler, and End follows its end in the same way.
class ClientWatch {
 public:
  // Starts watching for the request about to be handled on sock; sets token to its stop token,
  // which it mostly is already: a request of this thread's last state, whose token it kept.
  void Begin(Socket& sock, std::stop_token& token);
  // Ends the watch of the request whose handler has returned; cancels a pending wait.
  void End();
  // Arms the watch of the request the calling thread is handling (no-op when none or armed).
  static void ArmCurrent();
  // Gives back the state kept for the next request, between requests (no-op while armed): to the
  // thread, for the next request on any of its connections, when nothing else holds it.
  void Drop();
  // Arms this watch soon, for a request whose handler has left the rest to a coroutine: once the
  // coroutine first waits, so that one that answers at once costs no wait on the socket.
  void ArmSoon();

 private:
  struct Shared {
    std::mutex mu;       // guards active and the watch's armed_
    bool active = true;  // the request is still being handled; the socket is open
    int fd = -1;
    std::stop_source stop;
    // Made once: each copy of a token counts in the state's atomic count of owners.
    std::stop_token token = stop.get_token();
  };
  // Under shared_->mu, while active.
  void arm();
  static std::shared_ptr<Shared>& spare();
  bool alone() const;

  Socket* sock_ = nullptr;
  // Reused while it was never armed; an armed one's wait may still complete, so the next request
  // gets a fresh one.
  std::shared_ptr<Shared> shared_;
  bool armed_ = false;
};

}  // namespace http::detail
