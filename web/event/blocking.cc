#include "web/event/blocking.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace web {

namespace {

namespace net = boost::asio;

// The thread of one event loop that runs its blocking jobs.
class BlockingThread final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit BlockingThread(net::execution_context& context) : service(context) {}
  ~BlockingThread() override { finish(); }

  template <class Job>
  void Add(Job job) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    jobs_.push_back(std::make_unique<JobOf<Job>>(std::move(job)));
    ready_.notify_one();
  }

  // Cuts short the jobs waiting and the one running.
  void CancelAll() {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_) job->control.Cancel();
    if (running_ != nullptr) running_->Cancel();
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void Run() = 0;
    BlockingJob control;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : run(std::move(f)) {}
    void Run() override { run(control); }
    F run;
  };

  // Called first as the loop is destroyed, while it still takes the
  // completions the jobs post.
  void shutdown() override { finish(); }

  // Runs the jobs left, then ends the thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return finishing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = &job->control;
      }
      job->Run();
      std::lock_guard lock(mutex_);
      running_ = nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> jobs_;
  BlockingJob* running_ = nullptr;  // the job being run, under mutex_
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace

Task<void> RunBlocking(std::function<void()> work) {
  co_await RunBlocking([&](BlockingJob&) { work(); });
}

void StartBlocking(const net::any_io_executor& loop, std::function<void(BlockingJob&)> work,
                   std::function<void(std::exception_ptr)> done) {
  auto& thread = net::use_service<BlockingThread>(net::query(loop, net::execution::context));
  // The loop counts the job as its work until `done` has run.
  auto tracked = net::prefer(loop, net::execution::outstanding_work.tracked);
  thread.Add([work = std::move(work), done = std::move(done), tracked](BlockingJob& job) mutable {
    std::exception_ptr failed;
    try {
      work(job);
    } catch (...) {
      failed = std::current_exception();
    }
    net::post(tracked, [done = std::move(done), failed]() mutable { done(failed); });
  });
}

void CancelBlockingJobs(net::execution_context& context) {
  if (net::has_service<BlockingThread>(context))
    net::use_service<BlockingThread>(context).CancelAll();
}

Task<void> RunBlocking(std::function<void(BlockingJob&)> work) {
  auto loop = co_await net::this_coro::executor;
  auto& thread = net::use_service<BlockingThread>(net::query(loop, net::execution::context));
  // A failure handed to the caller's resumption is thrown there.
  co_await Suspend(net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&](auto resume) {
        // The loop counts the job as its work until the caller resumes.
        auto tracked = net::prefer(loop, net::execution::outstanding_work.tracked);
        thread.Add([&work, resume = std::move(resume), tracked](BlockingJob& job) mutable {
          std::exception_ptr failed;
          try {
            work(job);
          } catch (...) {
            failed = std::current_exception();
          }
          net::post(tracked,
                    [resume = std::move(resume), failed]() mutable { std::move(resume)(failed); });
        });
      },
      net::use_awaitable));
}

}  // namespace web
