// The response writer of the listener: the handler's ResponseWriter on a socket, and the fixed
// replies and file sends of the connection loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http::detail {

// Buffers a handler's response until it returns, or streams it (with its Content-Length when
// set, else chunked) once the body passes a size. Used by one thread at a time: the handler's
// while it runs, then the connection loop's, which sends what Finish returns.
class Writer final : public ResponseWriter {
 public:
  Writer(boost::asio::ip::tcp::socket& sock, bool head, bool keepAlive)
      : sock_(sock), head_(head), keepAlive_(keepAlive) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Err Write(std::string_view data) override;
  bool Closed() const override { return closed_; }
  bool SendFile(int fd, int64_t offset, int64_t n) override;

  // The file part of the body, sent after the buffers of Finish.
  int FileFd() const { return fileFd_; }
  int64_t FileOffset() const { return fileOffset_; }
  int64_t FileSize() const { return fileSize_; }

  bool KeepAlive() const { return keepAlive_; }
  bool Failed() const { return static_cast<bool>(err_); }

  // The whole response, or what remains of a streamed one, as buffers for one write.
  void Finish(std::string& head, std::string_view& tail);

 private:
  std::string headerBlock();
  Err startStreaming();
  Err send(std::string_view data);
  Err raw(std::string_view data);

  boost::asio::ip::tcp::socket& sock_;
  Header header_;
  std::string body_;
  Err err_;
  size_t headBytes_ = 0;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool head_;
  bool keepAlive_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool closed_ = false;
  int fileFd_ = -1;
  int64_t fileOffset_ = 0, fileSize_ = 0;
};

// Sends what the handler left in w: the header and buffered body, then its file region. False
// when the connection is gone.
boost::asio::awaitable<bool> SendResponse(boost::asio::ip::tcp::socket& sock, Writer& w);

// A fixed reply to a request that could not be read; the connection closes after it.
boost::asio::awaitable<void> Refuse(boost::asio::ip::tcp::socket& sock, int status, std::string_view body);

// "HTTP/1.1 200 OK\r\n".
std::string StatusLine(int status);
// A system error's text in lower case, as in "address already in use".
std::string SysText(const boost::system::error_code& ec);

}  // namespace http::detail
