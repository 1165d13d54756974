// Owns the writing of responses: the Writer a handler writes to (synchronous writes on the
// handler's thread once the body streams, see client_watch.h for the thread-safety argument), and
// the connection loop's asynchronous sends of the finished response, file regions included. Every
// write path treats EPIPE and ECONNRESET as the connection being gone (SIGPIPE is ignored).
#include "http/response_writer.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/time.h"
#include "http/ascii.h"
#include "http/nocancel.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr size_t kBufferedBody = 256 * 1024;  // bodies up to this size go out in one write
constexpr int64_t kSendFileMin = 16 * 1024;   // unmapped file bodies from this size go by sendfile
constexpr int64_t kMappedMax = 256 * 1024;    // mapped file bodies up to this size go from the mapping
constexpr size_t kBodyInHead = 4 * 1024;      // buffered bodies up to this size are copied after the header

const std::string& dateHeader() {
  thread_local int64_t cachedSec = -1;
  thread_local std::string cached;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cachedSec) {
    cachedSec = now;
    cached = base::FormatHTTPDate(now);
  }
  return cached;
}

// Which of the fields that the writer adds itself the handler has set, in one pass.
struct Present {
  bool length = false, codings = false, type = false, date = false, connection = false;
};
Present present(const Header& h) {
  Present p;
  for (const auto& f : h.All()) {
    std::string_view k = f.first;
    switch (k.size()) {
      case 4: p.date = p.date || ascii::EqualFold(k, "Date"); break;
      case 10: p.connection = p.connection || ascii::EqualFold(k, "Connection"); break;
      case 12: p.type = p.type || ascii::EqualFold(k, "Content-Type"); break;
      case 14: p.length = p.length || ascii::EqualFold(k, "Content-Length"); break;
      case 17: p.codings = p.codings || ascii::EqualFold(k, "Transfer-Encoding"); break;
      default: break;
    }
  }
  return p;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Writes s at d and returns the end. With blank, a line break in s goes out as a space: a
// handler's names and values must not break the framing.
char* put(char* d, std::string_view s, bool blank = false) {
  std::memcpy(d, s.data(), s.size());
  if (blank && ascii::HasLineBreak(s))
    std::replace_if(
        d, d + s.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return d + s.size();
}

Err bodyNotAllowed() {
  static const Err e = Err::New("http: request method or response status code does not allow body");
  return e;
}

// Writes all of bufs, moving the deadline on with each write that makes progress.
template <class Buffers>
asio::awaitable<boost::system::error_code> writeAll(Socket& sock, const Buffers& bufs, Deadline& deadline,
                                                    std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  auto progress = [&](const boost::system::error_code& e, size_t) -> size_t {
    deadline.After(timeout);
    return e ? 0 : 64 * 1024;
  };
  co_await asio::async_write(sock, bufs, progress, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

void AppendStatusLine(std::string& out, int status) {
  if (status == 200) {
    out += "HTTP/1.1 200 OK\r\n";
    return;
  }
  char digits[12];
  std::string_view code(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += "HTTP/1.1 ";
  out += code;
  out += ' ';
  if (auto text = StatusText(status); !text.empty()) {
    out += text;
  } else {
    out += "status code ";
    out += code;
  }
  out += "\r\n";
}

void ClearKeepingRoom(std::string& s, size_t kept) {
  if (s.capacity() > kept) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

void Writer::Clear() {
  header_.Clear();
  ClearKeepingRoom(body_);
  err_ = {};
  headBytes_ = 0;
  status_ = 200;
  wroteHeader_ = head_ = keepAlive_ = streaming_ = chunked_ = closed_ = false;
  fileFd_ = -1;
  fileOffset_ = fileSize_ = 0;
  fileMapped_ = nullptr;
  deferred_.reset();
}

void Writer::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

Err Writer::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (err_) return err_;
  if (data.empty()) return {};
  if (!bodyAllowed(status_)) return bodyNotAllowed();
  if (head_) {
    headBytes_ += data.size();
    return {};
  }
  if (streaming_) return send(data);
  body_.append(data);
  if (body_.size() > kBufferedBody) return startStreaming();
  return {};
}

bool Writer::SendFile(int fd, int64_t offset, int64_t n, const char* mapped) {
  if (!wroteHeader_) WriteHeader(200);
  if (head_ || streaming_ || !body_.empty() || fileFd_ >= 0 || !bodyAllowed(status_) || err_) return false;
  // A mapped body up to kMappedMax goes out with the header from the mapping, in gather writes: as
  // fast as sendfile or faster (bench/FIGURES.md), since nearly every answer by sendfile armed a
  // kernel timer (TCP pacing) and gather writes' rarely did. The pages it reads stay resident in
  // the process, though: larger bodies, and unmapped ones from kSendFileMin on, go by sendfile; the
  // caller copies smaller unmapped bodies into the buffer.
  if (mapped && n <= kMappedMax) {
    fileMapped_ = mapped;
  } else if (n < kSendFileMin) {
    return false;
  }
  fileFd_ = fd;
  fileOffset_ = offset;
  fileSize_ = n;
  return true;
}

void Writer::Finish(std::string& head, std::string_view& tail) {
  if (!wroteHeader_) WriteHeader(200);
  head.clear();
  if (streaming_) {
    if (chunked_) head = "0\r\n\r\n";
    return;
  }
  headerBlock(head, true);
  if (head_ || !bodyAllowed(status_)) return;
  // A small body goes out in the header's buffer: one buffer takes a plain send, which costs the
  // kernel less than a gather write.
  if (body_.size() <= kBodyInHead) {
    head += body_;
  } else {
    tail = body_;
  }
}

// The status line and fields, then those the writer adds in this order unless the handler set
// them: Content-Length (when sized, for a body that may have one), a sniffed Content-Type, Date,
// and "Connection: close" when the connection ends.
void Writer::headerBlock(std::string& out, bool sized) {
  Present set = present(header_);
  char digits[24];
  std::string_view length;
  if (sized && bodyAllowed(status_) && !set.length && !set.codings) {
    size_t n = head_ ? headBytes_ : fileFd_ >= 0 ? static_cast<size_t>(fileSize_) : body_.size();
    if (!head_ || n > 0) length = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }
  std::string_view type;
  std::string sniffed;
  if (bodyAllowed(status_) && !set.type && !body_.empty()) type = sniffed = DetectContentType(body_);
  bool date = !set.date;
  bool close = !keepAlive_;
  if (close && set.connection) {
    header_.Set("Connection", "close");
    close = false;
  }
  // The fields are copied into room made at once: at most their own bytes, those of the fields the
  // writer adds (under 128) and the final CRLF; the string is cut to what was written.
  size_t fields = 128 + length.size() + type.size();
  for (const auto& [k, v] : header_.All()) fields += k.size() + v.size() + 4;
  out.reserve(out.size() + 64 + fields + (body_.size() <= kBodyInHead ? body_.size() : 0));
  AppendStatusLine(out, status_);
  size_t at = out.size();
  out.resize(at + fields);
  char* d = out.data() + at;
  auto field = [&d](std::string_view k, std::string_view v, bool blank) {
    d = put(d, k, blank);
    d = put(d, ": ");
    d = put(d, v, blank);
    d = put(d, "\r\n");
  };
  for (const auto& [k, v] : header_.All()) field(k, v, true);
  if (!length.empty()) field("Content-Length", length, false);
  if (!type.empty()) field("Content-Type", type, false);
  if (date) field("Date", dateHeader(), false);
  if (close) field("Connection", "close", false);
  d = put(d, "\r\n");
  out.resize(static_cast<size_t>(d - out.data()));
}

// Switches to writing as the handler goes: with its Content-Length when set, else chunked.
Err Writer::startStreaming() {
  streaming_ = true;
  if (!header_.Has("Content-Length")) {
    chunked_ = true;
    header_.Set("Transfer-Encoding", "chunked");
  }
  std::string head;
  headerBlock(head, false);
  std::string body = std::move(body_);
  body_.clear();
  if (Err e = raw(head)) return e;
  return send(body);
}

Err Writer::send(std::string_view data) {
  if (!chunked_) return raw(data);
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  if (Err e = raw(std::string_view(size, static_cast<size_t>(n)))) return e;
  if (Err e = raw(data)) return e;
  return raw("\r\n");
}

// A synchronous write from the handler, on the descriptor: the thread waits (inside Blocking) only
// when the socket is full, and at most writeTimeout_ at a time.
Err Writer::raw(std::string_view data) {
  int fd = sock_->native_handle();
  int err = 0;
  while (!data.empty() && !err) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = 0;
      Blocking([&] {
        pollfd p{fd, POLLOUT, 0};
        do ready = ::poll(&p, 1, static_cast<int>(writeTimeout_.count()));
        while (ready < 0 && errno == EINTR);
      });
      if (ready == 0) err = ETIMEDOUT;
      if (ready < 0) err = errno;
    } else {
      err = n < 0 ? errno : EPIPE;
    }
  }
  if (err) {
    closed_ = err == EPIPE || err == ECONNRESET;
    err_ = Err::New("write: " + base::SysText(err));
    keepAlive_ = false;
  }
  return err_;
}

namespace {

// The most of a file region that an answer sends before it first waits for the socket. A whole
// large file in one sendfile held the thread while the requests of its other connections waited
// unread (with 1 MiB answers on 4 cores, a half of 64 connections at a time, against a fifth for
// the Go peer, which runs each connection on a thread of its own). The first part, and the rest
// after a round through the scheduler, cut that by a third and took a tenth less CPU per answer.
constexpr int64_t kFileFirstPart = 64 * 1024;

// sendfile until the region is sent, most bytes are, or the socket is full; false when the
// connection is gone.
bool sendFileNow(int sock, Outgoing& out, int64_t most) {
  off_t off = static_cast<off_t>(out.fileOffset);
  const int64_t stop = out.fileLeft > most ? out.fileLeft - most : 0;
  while (out.fileLeft > stop) {
    ssize_t sent =
        ::sendfile(sock, out.fileFd, &off, static_cast<size_t>(std::min<int64_t>(out.fileLeft - stop, 1 << 30)));
    if (sent > 0) {
      out.fileLeft -= sent;
      out.fileOffset = static_cast<int64_t>(off);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;  // the peer went away, or the file ended early
    }
  }
  return true;
}

// One write of what remains of head and tail (a plain send when one of them is left), the header
// marked as more to come when a file follows so that it shares a packet with the file's start;
// false when the connection is gone.
bool sendBuffersNow(int sock, Outgoing& out) {
  size_t total = out.head.size() + out.tail.size();
  if (out.sent >= total) return true;
  iovec iov[2];
  int n = 0;
  if (out.sent < out.head.size()) iov[n++] = {out.head.data() + out.sent, out.head.size() - out.sent};
  size_t tailDone = out.sent > out.head.size() ? out.sent - out.head.size() : 0;
  if (tailDone < out.tail.size())
    iov[n++] = {const_cast<char*>(out.tail.data()) + tailDone, out.tail.size() - tailDone};
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (out.fileLeft > 0 ? MSG_MORE : 0);
  ssize_t sent;
  if (n == 1) {
    sent = SendNoCancel(sock, iov[0].iov_base, iov[0].iov_len, flags);
  } else {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    sent = SendmsgNoCancel(sock, &msg, flags);
  }
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  out.sent += static_cast<size_t>(sent);
  return true;
}

bool buffersSent(const Outgoing& out) { return out.sent == out.head.size() + out.tail.size(); }

// As much of the rest as the socket takes now: the buffers, then once they are out the file region,
// at most fileMost bytes of it.
bool sendWhatFits(int sock, Outgoing& out, int64_t fileMost = INT64_MAX) {
  if (!sendBuffersNow(sock, out)) return false;
  return !buffersSent(out) || sendFileNow(sock, out, fileMost);
}

bool allSent(const Outgoing& out) { return buffersSent(out) && out.fileLeft == 0; }

}  // namespace

Sent SendNow(Socket& sock, Writer& w, Outgoing& out) {
  w.Finish(out.head, out.tail);
  if (w.FileMapped()) {
    out.tail = std::string_view(w.FileMapped(), static_cast<size_t>(w.FileSize()));
  } else if (w.FileFd() >= 0) {
    out.fileFd = w.FileFd();
    out.fileOffset = w.FileOffset();
    out.fileLeft = w.FileSize();
  }
  if (!sendWhatFits(sock.native_handle(), out, kFileFirstPart)) return Sent::gone;
  return allSent(out) ? Sent::all : Sent::some;
}

// The rest goes out with the same writes as SendNow's, each after a wait until the socket takes
// more: one round through the scheduler per wait, none per write.
asio::awaitable<bool> SendRest(Socket& sock, Outgoing& out, Deadline& deadline, std::chrono::milliseconds timeout) {
  while (!allSent(out)) {
    deadline.After(timeout);
    boost::system::error_code ec;
    co_await sock.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !sendWhatFits(sock.native_handle(), out)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Refuse(Socket& sock, int status, std::string_view body, bool head, Deadline& deadline,
                             std::chrono::milliseconds timeout) {
  std::string msg;
  AppendStatusLine(msg, status);
  msg += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  if (status == 503) msg += "Retry-After: 1\r\n";
  msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  msg += "\r\n";
  if (!head) msg += body;
  co_await writeAll(sock, asio::buffer(msg), deadline, timeout);
}

}  // namespace http::detail
