// The listener: one Asio io_context and thread per available core, a coroutine per connection,
// Beast's parser for requests. Handlers run inline on the I/O thread; one that waits
// wraps the wait in Blocking, which hands its I/O duty to another thread meanwhile and lets the
// connection watch its socket, so that a client going away stops the request's stop token.
#include <execinfo.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "http/http.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1 << 20;       // request line and header fields
constexpr uint64_t kBodyLimit = 256ull << 20;  // request bodies are held in memory
constexpr size_t kBufferedBody = 256 * 1024;   // bodies up to this size go out in one write
constexpr int64_t kSendFileMin = 16 * 1024;    // file bodies from this size are sent with sendfile

// ---- The I/O threads ------------------------------------------------------------------------

// One io_context per I/O thread: a connection lives on one of them and is served by that thread
// alone, so there is no hand-over between threads and no contention on one scheduler. While a
// handler waits inside Blocking, an extra thread runs its context; it retires once the handler is
// back.
class Pool {
 public:
  struct Context {
    asio::io_context ioc;
    std::atomic<int> running{0};  // threads running this context that are not blocked
  };

  void Start(int n) {
    std::call_once(started_, [&] {
      if (n < 1) n = 1;
      for (int i = 0; i < n; i++) contexts_.push_back(std::make_unique<Context>());
      for (auto& c : contexts_) spawn(*c);
    });
  }

  // A context for a new connection, in turn.
  asio::io_context& Next() { return contexts_[next_.fetch_add(1) % contexts_.size()]->ioc; }
  // The context for the listeners' own work.
  asio::io_context& First() { return contexts_.front()->ioc; }

  // Called by a thread running a context when it is about to wait.
  static void EnterBlocking() {
    Context* c = current;
    if (c && c->running.fetch_sub(1) - 1 < 1) spawn(*c);
  }
  static void LeaveBlocking() {
    if (current) current->running.fetch_add(1);
  }
  static bool InPool() { return current != nullptr; }

 private:
  static void spawn(Context& c) {
    c.running.fetch_add(1);
    std::thread([&c] { loop(c); }).detach();
  }

  static void loop(Context& c) {
    current = &c;
    auto guard = asio::make_work_guard(c.ioc);
    for (;;) {
      c.ioc.run_one();
      int r = c.running.load();
      while (r > 1) {
        if (c.running.compare_exchange_weak(r, r - 1)) return;
      }
    }
  }

  static thread_local Context* current;
  std::once_flag started_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<size_t> next_{0};
};
thread_local Pool::Context* Pool::current = nullptr;

Pool& pool() {
  static Pool* p = new Pool;  // lives as long as the process
  return *p;
}

int affinityThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}
int ioThreads = 0;

// ---- Watching for a client that goes away ---------------------------------------------------

// Shared between a connection and the completion of its socket wait.
struct Watch {
  std::mutex mu;
  bool active = true;  // the request is still being handled; the socket is open
  int fd = -1;
  std::stop_source stop;
};

struct Current {
  tcp::socket* sock = nullptr;
  std::shared_ptr<Watch> watch;
  bool armed = false;
};
thread_local Current* current = nullptr;

void arm(Current& c) {
  if (c.armed || !c.sock) return;
  c.armed = true;
  auto w = c.watch;
  c.sock->async_wait(tcp::socket::wait_read, [w](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(w->mu);
    if (!w->active) return;
    char b;
    ssize_t n = ::recv(w->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of stream or an error: the client is gone. Data means a pipelined request.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) w->stop.request_stop();
  });
}

// ---- Writing responses ----------------------------------------------------------------------

std::string dateHeader() {
  thread_local int64_t cachedSec = -1;
  thread_local std::string cached;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cachedSec) {
    cachedSec = now;
    cached = base::FormatHTTPDate(now);
  }
  return cached;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values must not break the framing.
std::string_view safeValue(std::string_view v, std::string& scratch) {
  bool clean = true;
  for (char c : v) clean &= c != '\r' && c != '\n';
  if (clean) return v;
  scratch.assign(v);
  for (auto& c : scratch)
    if (c == '\r' || c == '\n') c = ' ';
  return scratch;
}

std::string statusLine(int status) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " ";
  auto text = StatusText(status);
  s += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  s += "\r\n";
  return s;
}

// System error texts in lower case, as in "bind: address already in use".
std::string sysText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] += 'a' - 'A';
  return m;
}

std::string errnoText(const boost::system::error_code& ec) {
  if (ec == asio::error::broken_pipe) return "write: broken pipe";
  if (ec == asio::error::connection_reset) return "write: connection reset by peer";
  return "write: " + sysText(ec);
}

class Writer final : public ResponseWriter {
 public:
  Writer(tcp::socket& sock, bool head, bool keepAlive) : sock_(sock), head_(head), keepAlive_(keepAlive) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }

  Err Write(std::string_view data) override {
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

  bool Closed() const override { return closed_; }

  bool SendFile(int fd, int64_t offset, int64_t n) override {
    if (!wroteHeader_) WriteHeader(200);
    // Small bodies go out with the header in one write; sendfile pays off for larger ones.
    if (n < kSendFileMin || head_ || streaming_ || !body_.empty() || fileFd_ >= 0 || !bodyAllowed(status_) || err_)
      return false;
    fileFd_ = fd;
    fileOffset_ = offset;
    fileSize_ = n;
    return true;
  }
  // The file part of the body, sent after the buffers of Finish.
  int FileFd() const { return fileFd_; }
  int64_t FileOffset() const { return fileOffset_; }
  int64_t FileSize() const { return fileSize_; }

  bool KeepAlive() const { return keepAlive_; }
  bool Failed() const { return static_cast<bool>(err_); }

  // The whole response, or what remains of a streamed one, as buffers for one write.
  void Finish(std::string& head, std::string_view& tail) {
    if (!wroteHeader_) WriteHeader(200);
    if (streaming_) {
      if (chunked_) head = "0\r\n\r\n";
      return;
    }
    if (bodyAllowed(status_) && !header_.Has("Content-Length") && !header_.Has("Transfer-Encoding")) {
      size_t n = head_ ? headBytes_ : fileFd_ >= 0 ? static_cast<size_t>(fileSize_) : body_.size();
      if (!head_ || n > 0) header_.Set("Content-Length", std::to_string(n));
    }
    head = headerBlock();
    if (!head_ && bodyAllowed(status_)) tail = body_;
  }

 private:
  static Err bodyNotAllowed() {
    static const Err e = Err::New("http: request method or response status code does not allow body");
    return e;
  }

  std::string headerBlock() {
    if (bodyAllowed(status_) && !header_.Has("Content-Type") && !body_.empty())
      header_.Set("Content-Type", DetectContentType(body_));
    if (!header_.Has("Date")) header_.Set("Date", dateHeader());
    if (!keepAlive_) header_.Set("Connection", "close");
    std::string out = statusLine(status_);
    std::string scratch;
    for (const auto& [k, v] : header_.All()) {
      out += safeValue(k, scratch);
      out += ": ";
      out += safeValue(v, scratch);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Switches to writing as the handler goes: with its Content-Length when set, else chunked.
  Err startStreaming() {
    streaming_ = true;
    if (!header_.Has("Content-Length")) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
    std::string head = headerBlock();
    std::string body = std::move(body_);
    body_.clear();
    if (Err e = raw(head)) return e;
    return send(body);
  }

  Err send(std::string_view data) {
    if (!chunked_) return raw(data);
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    if (Err e = raw(std::string_view(size, static_cast<size_t>(n)))) return e;
    if (Err e = raw(data)) return e;
    return raw("\r\n");
  }

  // A synchronous write from the handler; the thread may wait on a slow client.
  Err raw(std::string_view data) {
    boost::system::error_code ec;
    auto write = [&] { asio::write(sock_, asio::buffer(data.data(), data.size()), ec); };
    Blocking(write);
    if (ec) {
      closed_ = ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
      err_ = Err::New(errnoText(ec));
      keepAlive_ = false;
    }
    return err_;
  }

  tcp::socket& sock_;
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

// Sends a file region with sendfile, waiting for the socket when it is full.
asio::awaitable<bool> sendFileRegion(tcp::socket& sock, int fd, int64_t offset, int64_t n) {
  off_t off = static_cast<off_t>(offset);
  while (n > 0) {
    ssize_t sent = ::sendfile(sock.native_handle(), fd, &off, static_cast<size_t>(std::min<int64_t>(n, 1 << 30)));
    if (sent > 0) {
      n -= sent;
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      boost::system::error_code ec;
      co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    co_return false;  // the peer went away, or the file ended early
  }
  co_return true;
}

// A fixed reply to a request that could not be read, then the connection closes.
asio::awaitable<void> refuse(tcp::socket& sock, int status, std::string_view body) {
  std::string msg = statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += body;
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string stackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; i++) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

// Fills the request from the parsed message; false when the target cannot be used.
bool buildRequest(bhttp::request<bhttp::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view t = req.target;
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
    // Absolute form: the path starts after the authority.
    size_t p = t.find('/', t.find("//") + 2);
    t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
  }
  size_t q = t.find('?');
  req.rawPath = std::string(t.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (auto hash = req.rawQuery.find('#'); hash != std::string::npos) req.rawQuery.resize(hash);
  auto decoded = PathUnescape(req.rawPath);
  if (!decoded || req.rawPath.empty() || req.rawPath[0] != '/') return false;
  req.path = std::move(*decoded);
  req.versionMinor = static_cast<int>(msg.version() % 10);
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host = std::string(msg[bhttp::field::host]);
  req.body = std::move(msg.body());
  return true;
}

asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const Handler> handler) {
  boost::system::error_code ec;
  std::string remote = endpointText(sock.remote_endpoint(ec));
  beast::flat_buffer buf(kHeaderLimit + 4096);
  // The watch of the previous request, reused while it was never armed.
  std::shared_ptr<Watch> watch;
  bool tooLarge = false;  // per request; declared out here, as g++ 12 read a const local of the loop back as garbage
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await bhttp::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && !parser.is_done())
      co_await bhttp::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A body over the limit is left unread: the handler sees the request without it (bodyTooLarge)
    // and the connection closes after the answer.
    tooLarge = ec == bhttp::error::body_limit;
    if (ec && !tooLarge) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(sock, 431, "431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && ec != bhttp::error::partial_message) {
        co_await refuse(sock, 400, "400 Bad Request");
      }
      break;
    }
    auto msg = parser.release();
    if (tooLarge) msg.body().clear();
    Request req;
    req.bodyTooLarge = tooLarge;
    if (!buildRequest(msg, req)) {
      co_await refuse(sock, 400, "400 Bad Request");
      break;
    }
    if (msg.version() >= 11 && !msg.count(bhttp::field::host)) {
      co_await refuse(sock, 400, "400 Bad Request: missing required Host header");
      break;
    }
    req.remoteAddr = remote;
    if (!watch) {
      watch = std::make_shared<Watch>();
      watch->fd = sock.native_handle();
    }
    Current cur;
    cur.sock = &sock;
    cur.watch = watch;
    watch->active = true;
    req.stop = cur.watch->stop.get_token();

    Writer w(sock, req.method == "HEAD", msg.keep_alive() && !tooLarge);
    bool ok = true;
    current = &cur;
    try {
      (*handler)(w, req);
    } catch (const std::exception& e) {
      ok = false;
      base::Log("http: panic serving " + remote + ": " + e.what() + "\n" + stackText());
    } catch (...) {
      ok = false;
      base::Log("http: panic serving " + remote + ": unknown exception\n" + stackText());
    }
    current = nullptr;
    if (cur.armed) {
      {
        std::lock_guard lock(watch->mu);
        watch->active = false;
      }
      sock.cancel(ec);
      watch.reset();  // its wait may still complete: the next request gets a fresh one
    }
    if (!ok || w.Failed()) break;

    std::string head;
    std::string_view tail;
    w.Finish(head, tail);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(tail.data(), tail.size())};
    if (w.FileFd() >= 0) {
      // Header first, marked as more to come so that it shares a packet with the file's start.
      ssize_t sent = ::send(sock.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
      if (done < head.size())
        co_await asio::async_write(sock, asio::buffer(head.data() + done, head.size() - done),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !co_await sendFileRegion(sock, w.FileFd(), w.FileOffset(), w.FileSize())) break;
    } else {
      co_await asio::async_write(sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !w.KeepAlive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::try_again;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<const Handler> handler,
                                 std::shared_ptr<std::promise<Err>> done, std::string addrText) {
  auto delay = std::chrono::milliseconds(5);
  asio::steady_timer timer(acc->get_executor());
  for (;;) {
    auto& ctx = pool().Next();
    auto [ec, sock] = co_await acc->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (temporary(ec)) {
        base::Log("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
        timer.expires_after(delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      done->set_value(Err::New("accept tcp " + addrText + ": " + sysText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ctx, session(std::move(sock), handler), asio::detached);
  }
}

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

void Blocking(const std::function<void()>& fn) {
  if (!Pool::InPool()) {
    fn();
    return;
  }
  if (current) arm(*current);
  Pool::EnterBlocking();
  try {
    fn();
  } catch (...) {
    Pool::LeaveBlocking();
    throw;
  }
  Pool::LeaveBlocking();
}

void SetIOThreads(int n) { ioThreads = n; }

Err ListenAndServe(const std::string& addr, Handler h) {
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return Err::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    asio::io_context lookup;
    tcp::resolver resolver(lookup);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return Err::New("listen tcp " + addr + ": lookup " + host + ": " + sysText(ec));
    bool found = false;
    for (const auto& r : results) {
      // Prefer IPv4, as "localhost" means 127.0.0.1 to most clients.
      if (!found || (r.endpoint().address().is_v4() && !ep.address().is_v4())) {
        ep = r.endpoint();
        found = true;
      }
    }
    if (!found) return Err::New("listen tcp " + addr + ": no suitable address found");
  }
  unsigned long portNum = 0;
  try {
    size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Err::New("listen tcp " + addr + ": lookup tcp/" + port + ": unknown port");
  }
  ep.port(static_cast<unsigned short>(portNum));
  std::string epText = host.empty() ? "[::]:" + port : endpointText(ep);

  pool().Start(ioThreads > 0 ? ioThreads : affinityThreads());
  auto acc = std::make_shared<tcp::acceptor>(pool().First());
  acc->open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Err::New("listen tcp " + epText + ": socket: " + sysText(ec));
  acc->bind(ep, ec);
  if (ec) return Err::New("listen tcp " + epText + ": bind: " + sysText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err::New("listen tcp " + epText + ": listen: " + sysText(ec));

  auto done = std::make_shared<std::promise<Err>>();
  auto result = done->get_future();
  asio::co_spawn(pool().First(), acceptLoop(acc, std::make_shared<const Handler>(std::move(h)), done, epText),
                 asio::detached);
  return result.get();
}

}  // namespace http
