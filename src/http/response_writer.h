// The response writer of the listener: the handler's ResponseWriter on a socket, and the fixed
// replies and file sends of the connection loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/deadline.h"
#include "http/http.h"
#include "http/socket.h"

namespace http::detail {

// Buffers a handler's response until it returns, or streams it (with its Content-Length when
// set, else chunked) once the body passes a size. Used by one thread at a time: the handler's
// while it runs, then the connection loop's, which sends what Finish returns. A streamed write
// uses only the socket's descriptor (send and poll), never the socket object, and fails after
// writeTimeout without progress.
class Writer final : public ResponseWriter {
 public:
  Writer(Socket& sock, std::chrono::milliseconds writeTimeout) : sock_(&sock), writeTimeout_(writeTimeout) {}
  // Back to the state of a new writer, keeping the room of the header's fields, and of the body
  // up to a few KiB, for the next answer; then Bind gives it the socket of that answer.
  void Clear();
  void Bind(Socket& sock, std::chrono::milliseconds writeTimeout) {
    sock_ = &sock;
    writeTimeout_ = writeTimeout;
  }
  // What the request asks of the answer, set before the handler runs: a HEAD request's answer
  // has no body; keepAlive when the connection may stay open after it.
  void Begin(bool head, bool keepAlive) {
    head_ = head;
    keepAlive_ = keepAlive;
  }

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Err Write(std::string_view data) override;
  bool Closed() const override { return closed_; }
  bool SendFile(int fd, int64_t offset, int64_t n, const char* mapped) override;
  bool Defer(std::unique_ptr<Deferred>& rest) override {
    deferred_ = std::move(rest);
    return true;
  }
  // What the handler left to run after it returned, if anything; taken once.
  std::unique_ptr<Deferred> TakeDeferred() { return std::move(deferred_); }

  // The file part of the body, sent after the buffers of Finish.
  const char* FileMapped() const { return fileMapped_; }
  int FileFd() const { return fileFd_; }
  int64_t FileOffset() const { return fileOffset_; }
  int64_t FileSize() const { return fileSize_; }

  bool KeepAlive() const { return keepAlive_; }
  // The connection closes after this answer, which says so unless its header has gone out.
  void EndKeepAlive() { keepAlive_ = false; }
  bool Failed() const { return static_cast<bool>(err_); }

  // The whole response, or what remains of a streamed one, as buffers for one write: head is
  // replaced, by the header and a small body; tail is set to a larger buffered body.
  void Finish(std::string& head, std::string_view& tail);

 private:
  void headerBlock(std::string& out, bool sized);
  Err startStreaming();
  Err send(std::string_view data);
  Err raw(std::string_view data);

  Socket* sock_;
  Header header_;
  std::string body_;
  Err err_;
  size_t headBytes_ = 0;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool head_ = false;
  bool keepAlive_ = false;
  std::chrono::milliseconds writeTimeout_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool closed_ = false;
  int fileFd_ = -1;
  int64_t fileOffset_ = 0, fileSize_ = 0;
  const char* fileMapped_ = nullptr;
  std::unique_ptr<Deferred> deferred_;
};

// An answer on its way out: the header and buffered body (or the part of them not yet sent), then
// the file region left.
struct Outgoing {
  std::string head;
  std::string_view tail;
  size_t sent = 0;  // bytes of head and tail that went out
  int fileFd = -1;  // the region sent with sendfile after them, if any
  int64_t fileOffset = 0, fileLeft = 0;
};

// How far an answer went: all of it, some (the rest waits for the socket), or none more, since
// the peer is gone.
enum class Sent { all, some, gone };

// Sends what the handler left in w as far as the socket takes it without waiting: the header and
// buffered body in one gather write, then the first 64 KiB of its file region (SendRest sends the
// rest). gone when the connection is.
Sent SendNow(Socket& sock, Writer& w, Outgoing& out);

// Sends the rest of out, each step within timeout of the last progress. False when the connection
// is gone or timed out.
boost::asio::awaitable<bool> SendRest(Socket& sock, Outgoing& out, Deadline& deadline,
                                      std::chrono::milliseconds timeout);

// A fixed reply to a request that could not be read, without its body when the request was HEAD;
// the connection closes after it. A 503 asks the client to retry in a second.
boost::asio::awaitable<void> Refuse(Socket& sock, int status, std::string_view body, bool head, Deadline& deadline,
                                    std::chrono::milliseconds timeout);

// Empties s for its next use, keeping its room unless that is over kept bytes.
void ClearKeepingRoom(std::string& s, size_t kept = 16 * 1024);

// Appends the status line, as "HTTP/1.1 200 OK\r\n".
void AppendStatusLine(std::string& out, int status);

}  // namespace http::detail
