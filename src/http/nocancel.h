// The socket calls on a request's road, made as plain system calls. libc's send, sendmsg and
// recv are cancellation points: each marks the thread cancellable and back around the call, at
// the cost of two locked instructions, which cost much on some machines; this program never
// cancels a thread. Calls off the road (the handler's streamed writes, the drain's peeks) use libc.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace http::detail {

inline ssize_t SendNoCancel(int fd, const void* data, size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, data, n, flags, nullptr, 0);
}

inline ssize_t SendmsgNoCancel(int fd, const msghdr* msg, int flags) { return ::syscall(SYS_sendmsg, fd, msg, flags); }

inline ssize_t RecvNoCancel(int fd, void* data, size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, data, n, flags, nullptr, nullptr);
}

}  // namespace http::detail
