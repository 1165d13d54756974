// The pool of threads for blocking work, and requests finished by a coroutine.
#include "http/async.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "http/io_threads.h"

namespace http {
namespace {

std::atomic<int> blockingThreads{0};

// Jobs in arrival order, run by at most BlockingThreads() threads. A thread starts when a job
// finds no idle one; threads stay for the life of the process.
class Workers {
 public:
  void Submit(std::unique_ptr<detail::Job> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() > static_cast<size_t>(idle_) && threads_ < BlockingThreads()) {
      try {
        std::thread([this] { loop(); }).detach();
        threads_++;
      } catch (const std::system_error&) {
        // No thread to be had: the jobs wait for a running one, or, without any, run here.
        if (threads_ == 0) {
          auto first = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          first->Run();
          return;
        }
      }
    }
    lock.unlock();
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      idle_--;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->Run();
      job.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<detail::Job>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

Workers& workers() {
  static Workers* w = new Workers;  // lives as long as the process: its threads never end
  return *w;
}

}  // namespace

void SetBlockingThreads(int n) { blockingThreads = n; }

int BlockingThreads() {
  int n = blockingThreads.load();
  if (n < 1) {
    n = detail::AffinityThreads();
    blockingThreads = n;
  }
  return n;
}

namespace detail {
void RunBlocking(std::unique_ptr<Job> job) { workers().Submit(std::move(job)); }
}  // namespace detail

void detail::continueWith(ResponseWriter& w, std::unique_ptr<Deferred> rest) {
  if (w.Defer(rest)) return;
  // No listener to hand it to: run it to its end here.
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, static_cast<Coroutine&>(*rest).Start(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace http
