// Owns the client watch (see client_watch.h for the threads that touch it and why that is safe).
#include "http/client_watch.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>

namespace http::detail {
namespace {
thread_local ClientWatch* current = nullptr;
}

// One state per thread waits for the next request, so that a request costs no allocation of it.
std::shared_ptr<ClientWatch::Shared>& ClientWatch::spare() {
  thread_local std::shared_ptr<Shared> s;
  return s;
}

void ClientWatch::Begin(Socket& sock, std::stop_token& token) {
  sock_ = &sock;
  if (!shared_) {
    shared_ = std::move(spare());
    if (!shared_) shared_ = std::make_shared<Shared>();
  }
  if (alone()) {
    shared_->fd = sock.native_handle();
    shared_->active = true;
  } else {
    std::lock_guard lock(shared_->mu);  // a posted arm of the last request may look at it
    shared_->fd = sock.native_handle();
    shared_->active = true;
  }
  armed_ = false;
  current = this;
  if (token != shared_->token) token = shared_->token;
}

// No posted arm or pending wait holds the state, so no other thread looks at it, or at armed_,
// until this thread arms it: its last access happened before it let go of its reference.
bool ClientWatch::alone() const {
  if (shared_.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void ClientWatch::Drop() {
  if (armed_ || !shared_) return;
  // Only an unstopped state that no posted arm still holds is used again.
  if (alone() && !shared_->stop.stop_requested() && !spare()) spare() = std::move(shared_);
  shared_.reset();
}

void ClientWatch::End() {
  current = nullptr;
  if (!shared_) return;
  if (alone()) {  // never armed: no wait to cancel
    shared_->active = false;
    return;
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->active = false;
    if (!armed_) return;
  }
  boost::system::error_code ec;
  sock_->cancel(ec);
  shared_.reset();
  armed_ = false;
}

void ClientWatch::ArmCurrent() {
  if (!current || !current->shared_) return;
  std::lock_guard lock(current->shared_->mu);
  current->arm();
}

void ClientWatch::ArmSoon() {
  if (!shared_) return;
  // Runs after the coroutine has first waited (or ended, and then the request is no longer active:
  // the watch, and the connection, may be gone, so only the shared state is looked at first).
  boost::asio::post(sock_->get_executor(), [w = shared_, self = this] {
    std::lock_guard lock(w->mu);
    if (w->active && self->shared_ == w) self->arm();
  });
}

void ClientWatch::arm() {
  if (armed_ || !sock_ || !shared_->active) return;
  armed_ = true;
  auto w = shared_;
  sock_->async_wait(Socket::wait_read, [w, self = this](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(w->mu);
    if (!w->active) return;  // while active, the watch and its socket are there
    char b;
    ssize_t n = ::recv(w->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of stream or an error: the client is gone. Data means a pipelined request.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      w->stop.request_stop();
    } else if (n < 0 && self->shared_ == w) {
      // Nothing to read: the poller reported readiness from before the wait (it reports edges,
      // and the request's own bytes made one), so the watch waits again.
      self->armed_ = false;
      self->arm();
    }
  });
}

}  // namespace http::detail
