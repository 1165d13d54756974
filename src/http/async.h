// Handlers that wait without holding a thread: the rest of a request as an Asio coroutine, and
// blocking work handed to a bounded pool of threads. Only code that writes coroutines includes
// this; http/http.h stays free of Asio.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "http/http.h"

namespace http {

// The rest of a request as a coroutine.
class Coroutine : public Deferred {
 public:
  // Makes the coroutine; called once.
  virtual boost::asio::awaitable<void> Start() = 0;
};

namespace detail {
template <class F>
class CoroutineOf final : public Coroutine {
 public:
  explicit CoroutineOf(F task) : task_(std::move(task)) {}
  boost::asio::awaitable<void> Start() override { return task_(); }

 private:
  F task_;  // kept until the coroutine has ended: the coroutine may refer to what it holds
};
void continueWith(ResponseWriter& w, std::unique_ptr<Deferred> rest);
}  // namespace detail

// Finishes the request with the coroutine that task makes, after the handler returns. On the
// listener the coroutine runs on the connection's I/O thread, so it must not block (hand blocking
// work to Offload); it holds no thread while it waits, and the request's stop token stops when the
// client goes away. Everything task captures by reference from the handler's frame is gone by then:
// capture by value (the request and the writer stay alive). With a writer that cannot defer (a
// test's recorder), the coroutine runs to its end on the calling thread before Continue returns.
// What the coroutine throws ends the request as a handler's exception does.
template <class F>
void Continue(ResponseWriter& w, F task) {
  detail::continueWith(w, std::make_unique<detail::CoroutineOf<F>>(std::move(task)));
}

// Threads that run blocking work: the process's CPU affinity, at least 1, unless set. Set before
// the first Offload.
void SetBlockingThreads(int n);
int BlockingThreads();

namespace detail {

// Work for the pool; Run is called once, on a pool thread.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() noexcept = 0;
};
// Queues job for the pool. Threads are started as jobs arrive, up to BlockingThreads(); beyond
// that jobs wait in turn. Never drops a job: when no thread can be started at all, it runs here.
void RunBlocking(std::unique_ptr<Job> job);

template <class F, class Handler>
class OffloadJob final : public Job {
 public:
  OffloadJob(F fn, Handler h)
      : fn_(std::move(fn)),
        work_(boost::asio::get_associated_executor(h)),  // keeps the coroutine's context running
        handler_(std::move(h)) {}

  void Run() noexcept override {
    std::exception_ptr failure;
    try {
      fn_();
    } catch (...) {
      failure = std::current_exception();
    }
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), failure]() mutable { std::move(h)(failure); });
    work_.reset();
  }

 private:
  F fn_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// Blocking work that gives an R.
template <class R>
class Work {
 public:
  virtual ~Work() = default;
  virtual R operator()() = 0;
};
template <class R, class F>
class WorkOf final : public Work<R> {
 public:
  explicit WorkOf(F fn) : fn_(std::move(fn)) {}
  R operator()() override { return fn_(); }

 private:
  F fn_;
};

template <class R>
boost::asio::awaitable<R> offload(std::unique_ptr<Work<R>> work) {
  namespace asio = boost::asio;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  auto run = [&work, &result] {
    if constexpr (std::is_void_v<R>) {
      (*work)();
      result.emplace(true);
    } else {
      result.emplace((*work)());
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&run](auto handler) {
        detail::RunBlocking(std::make_unique<OffloadJob<decltype(run), decltype(handler)>>(run, std::move(handler)));
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Runs fn, which may block, on the pool of threads for blocking work and resumes the awaiting
// coroutine on its own executor with fn's result, or with fn's exception.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(F fn) {
  // Not a coroutine itself: fn is moved here, in a plain function, and the coroutine gets a pointer.
  using R = std::invoke_result_t<F&>;
  return detail::offload<R>(std::make_unique<detail::WorkOf<R, F>>(std::move(fn)));
}

}  // namespace http
