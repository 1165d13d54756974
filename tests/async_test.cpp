// Calls that wait, through the listener in this process: plain functions on the bounded pool of
// threads for blocking work, coroutine functions on the I/O threads, and the client watch for both.
#include "http/async.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dazevo/dazevo.h"
#include "support.h"

namespace wapi {

// Plain calls that hold their thread until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;

  void Pass(const dazevo::Context& ctx) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open || ctx.Done(); });
    running--;
  }
  int Running() {
    std::lock_guard lock(mu);
    return running;
  }
};
inline Gate gate;
// When a plain call saw its context stop, and whether it did.
inline std::atomic<bool> sawStop{false};

struct API {
  std::string Hold(dazevo::Context& ctx) {
    gate.Pass(ctx);
    return "held";
  }
  // Waits for the client to go away, at most five seconds.
  void UntilGone(dazevo::Context& ctx) {
    for (int i = 0; i < 500 && !ctx.Done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sawStop = ctx.Done();
  }
  boost::asio::awaitable<std::string> Ping() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return "pong";
  }
  boost::asio::awaitable<std::string> Explode() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error("explodes");
  }
};
BOOST_DESCRIBE_STRUCT(API, (), (Hold, UntilGone, Ping, Explode))

}  // namespace wapi

namespace {

constexpr int kPool = 2;

// The listener on two I/O threads, with a pool of two threads for blocking work.
struct Listener {
  int port = support::FreePort();
  Listener() {
    http::SetIOThreads(2);
    http::SetBlockingThreads(kPool);
    auto doc = std::make_shared<vovovovar::Section>();
    auto [h, err] = dazevo::NewHandler("/1/w/", "v", wapi::API{}, doc, nullptr);
    EXPECT_FALSE(err);
    std::thread([this, h = h] {  // a structured binding: clang 14 captures only by initialiser
      auto err = http::ListenAndServe("127.0.0.1:" + std::to_string(port), h);
      ADD_FAILURE() << "the test listener stopped: " << err.Text();
    })
        .detach();
    for (int i = 0; i < 200 && support::Get(port, "/1/w/dazevo.json").status != 200; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

Listener& listener() {
  static Listener* l = new Listener;
  return *l;
}

std::string post(const std::string& fn, const std::string& connection = "close") {
  return "POST /1/w/" + fn + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: " + connection +
         "\r\nContent-Length: 13\r\n\r\n{\"params\":[]}";
}

// Reads until the peer closes or the time is up.
std::string readAll(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// More blocking calls than the pool has threads: the pool runs as many as it has threads, the others
// wait their turn, the I/O threads keep answering, and every call gets its answer.
TEST(Offload, CallsBeyondThePoolWaitTheirTurn) {
  auto& l = listener();
  constexpr int kCalls = 6;
  std::vector<int> fds;
  for (int i = 0; i < kCalls; i++) {
    int fd = support::Connect(l.port);
    ASSERT_GE(fd, 0);
    std::string req = post("hold");
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  for (int i = 0; i < 300 && wapi::gate.Running() < kPool; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(wapi::gate.Running(), kPool);

  // Coroutine calls and built-in functions are served meanwhile.
  auto ping = support::Send(l.port, post("ping"), std::chrono::seconds(3));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"result\":\"pong\"}\n");
  auto docs =
      support::Send(l.port, "GET /1/w/_docs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(3));
  EXPECT_EQ(docs.status, 200);

  {
    std::lock_guard lock(wapi::gate.mu);
    wapi::gate.open = true;
  }
  wapi::gate.cv.notify_all();
  for (int fd : fds) {
    std::string raw = readAll(fd, std::chrono::seconds(10));
    support::Response r;
    EXPECT_TRUE(support::ParseResponse(raw, r)) << raw;
    EXPECT_EQ(r.body, "{\"result\":\"held\"}\n");
    close(fd);
  }
  EXPECT_EQ(wapi::gate.most, kPool);
}

// A plain call learns that its client went away without asking for it.
TEST(Offload, ClientGoneStopsAPlainCall) {
  auto& l = listener();
  wapi::sawStop = false;
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  std::string req = post("untilGone");
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(fd);
  for (int i = 0; i < 100 && !wapi::sawStop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(wapi::sawStop) << "the call's context did not stop within a second of the client leaving";
}

// After a coroutine call the connection goes on with the next request; a coroutine that throws
// something other than a protocol record closes its connection without an answer, and only that.
TEST(Coroutine, KeepsTheConnectionAndIsolatesFailures) {
  auto& l = listener();
  int fd = support::Connect(l.port);
  ASSERT_GE(fd, 0);
  std::string reqs = post("ping", "keep-alive") + post("ping");
  ASSERT_EQ(send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reqs.size()));
  std::string raw = readAll(fd, std::chrono::seconds(3));
  close(fd);
  support::Response first, second;
  ASSERT_TRUE(support::ParseResponse(raw, first));
  ASSERT_TRUE(support::ParseResponse(raw, second));
  EXPECT_EQ(first.body, "{\"result\":\"pong\"}\n");
  EXPECT_EQ(second.body, "{\"result\":\"pong\"}\n");

  testing::internal::CaptureStderr();
  auto boom = support::Send(l.port, post("explode"), std::chrono::seconds(3));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 0);
  EXPECT_NE(log.find("explodes"), std::string::npos) << log;
  EXPECT_EQ(support::Send(l.port, post("ping"), std::chrono::seconds(3)).body, "{\"result\":\"pong\"}\n");
}

}  // namespace
