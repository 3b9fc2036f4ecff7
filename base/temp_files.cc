#include "base/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace web {

namespace {

int openUnnamed(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  std::string name = folder + "/multipart-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  return fd;
}

int linkUnnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                               : -1;
}

// One call waiting for the thread; it lives on the caller's stack.
struct Call {
  const std::function<int()>* run;
  int result = -1;
  int error = 0;
  bool done = false;
};

// The thread that holds the temporary folder's rights, and its queue. It
// runs the calls one at a time, each a few system calls long. Made once and
// never destroyed: the thread waits on it until the process ends.
class TempFilesThread {
 public:
  // Runs `run` on the thread and waits for it; returns its result, with
  // errno as the thread left it.
  int Run(const std::function<int()>& run) {
    Call call{&run};
    std::unique_lock lock(mutex_);
    calls_.push_back(&call);
    changed_.notify_all();
    changed_.wait(lock, [&] { return call.done; });
    errno = call.error;
    return call.result;
  }

  [[noreturn]] void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !calls_.empty(); });
      Call* call = calls_.front();
      calls_.pop_front();
      lock.unlock();
      try {
        call->result = (*call->run)();
        call->error = errno;
      } catch (const std::bad_alloc&) {
        call->result = -1;
        call->error = ENOMEM;
      }
      lock.lock();
      call->done = true;
      changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call*> calls_;
};

// Set once the thread has confined itself; null until then, and for good
// when it could not.
std::atomic<TempFilesThread*> running{nullptr};

// Runs `run` on the thread when there is one, else here.
int onTheThread(const std::function<int()>& run) {
  TempFilesThread* thread = running.load(std::memory_order_acquire);
  return thread != nullptr ? thread->Run(run) : run();
}

}  // namespace

int OpenUnnamedFile(const std::string& folder) {
  return onTheThread([&] { return openUnnamed(folder); });
}

int LinkUnnamedFile(int fd, const std::string& path) {
  return onTheThread([&] { return linkUnnamed(fd, path); });
}

namespace internal {

Result<void> StartTempFilesThread(std::function<Result<void>()> confine) {
  static std::mutex starting;
  std::lock_guard lock(starting);
  if (running.load() != nullptr) return Fail("the temporary files' thread runs already");
  auto* thread = new TempFilesThread;
  // The promise belongs to the thread, which is done with it once the
  // result is set; on failure it ends without touching `thread` again.
  std::promise<Result<void>> confined;
  std::future<Result<void>> result = confined.get_future();
  try {
    std::thread([thread, confine = std::move(confine), confined = std::move(confined)]() mutable {
      Result<void> done = confine();
      const bool ok = done.has_value();
      confined.set_value(std::move(done));
      if (ok) thread->Serve();
    }).detach();
  } catch (const std::system_error& e) {
    delete thread;
    return Fail(std::string("start the temporary files' thread: ") + e.what());
  }
  Result<void> done = result.get();
  if (!done) {
    delete thread;
    return done;
  }
  running.store(thread, std::memory_order_release);
  return {};
}

}  // namespace internal

}  // namespace web
