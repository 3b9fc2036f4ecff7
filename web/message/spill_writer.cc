#include "web/message/spill_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "web/event/blocking.h"

namespace web {

namespace {

namespace net = boost::asio;

}  // namespace

// What the writer shares with the job writing for it, which may outlive it.
// The loop's side is touched on the loop alone; the disk's side by the one
// job that runs at a time.
struct SpillWriter::State {
  State(const net::any_io_executor& executor, int own_fd, std::string file_name, size_t each,
        size_t most, uint64_t done, uint64_t done_back)
      : loop(executor),
        fd(own_fd),
        name(std::move(file_name)),
        buffer_size(each),
        max_buffers(most),
        wake(executor),
        written(done),
        written_back(done_back) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  const net::any_io_executor loop;
  const int fd;  // the writer's own duplicate; -1 when it could not be made
  const std::string name;
  const size_t buffer_size;
  const size_t max_buffers;

  // The loop's side.
  std::vector<SpillChunk> queued;  // to be written once the running job is done
  std::vector<std::unique_ptr<char[]>> free;
  size_t made = 0;
  UploadMemory memory;  // the share of the buffers made
  bool running = false;
  bool abandoned = false;  // the writer is gone: nothing more is started
  Result<void> failed;     // the first write error
  // Cancelled to wake the writer's coroutine as a job ends.
  net::steady_timer wake;

  // The disk's side.
  uint64_t written;
  uint64_t written_back;
};

SpillWriter::SpillWriter(const net::any_io_executor& loop, int fd, std::string name,
                         size_t buffer_size, size_t max_buffers, uint64_t written,
                         uint64_t written_back)
    : state_(std::make_shared<State>(loop, ::fcntl(fd, F_DUPFD_CLOEXEC, 0), std::move(name),
                                     buffer_size, max_buffers, written, written_back)) {
  if (state_->fd < 0) state_->failed = Unexpected(PathError("write", state_->name, errno));
}

SpillWriter::~SpillWriter() {
  state_->abandoned = true;
  state_->queued.clear();
}

Task<std::unique_ptr<char[]>> SpillWriter::Spare() {
  State& s = *state_;
  for (;;) {
    if (!s.failed) co_return nullptr;
    if (!s.free.empty()) {
      std::unique_ptr<char[]> buffer = std::move(s.free.back());
      s.free.pop_back();
      co_return buffer;
    }
    if (s.made < s.max_buffers && s.memory.Take(s.buffer_size)) {
      ++s.made;
      co_return std::make_unique_for_overwrite<char[]>(s.buffer_size);
    }
    if (!s.running) co_return nullptr;
    s.wake.expires_at(net::steady_timer::time_point::max());
    co_await Suspend(s.wake.async_wait(net::as_tuple(net::use_awaitable)));
  }
}

Result<void> SpillWriter::Write(SpillChunk chunk) {
  if (!state_->failed) return state_->failed;
  state_->queued.push_back(std::move(chunk));
  startJob(state_);
  return {};
}

Task<Result<void>> SpillWriter::Finish() {
  State& s = *state_;
  while (s.running) {
    s.wake.expires_at(net::steady_timer::time_point::max());
    co_await Suspend(s.wake.async_wait(net::as_tuple(net::use_awaitable)));
  }
  co_return s.failed;
}

void SpillWriter::startJob(const std::shared_ptr<State>& state) {
  State& s = *state;
  if (s.running || s.queued.empty() || s.abandoned || !s.failed) return;
  s.running = true;
  // The chunks belong to the job until it is done, even should the writer
  // go meanwhile; they come back to the writer's free list on the loop.
  auto chunks = std::make_shared<std::vector<SpillChunk>>(std::move(s.queued));
  s.queued.clear();
  auto result = std::make_shared<Result<void>>();
  StartBlocking(
      s.loop,
      [state, chunks, result](BlockingJob&) {
        State& disk = *state;
        for (const SpillChunk& chunk : *chunks) {
          *result = WriteAll(
              disk.fd, std::string_view(chunk.buffer.get() + chunk.begin, chunk.size), disk.name);
          if (!*result) return;
          disk.written += chunk.size;
        }
        if (disk.written - disk.written_back >= kWriteBackStep) {
          StartWriteBack(disk.fd, disk.written_back, disk.written - disk.written_back);
          disk.written_back = disk.written;
        }
      },
      [state, chunks, result](std::exception_ptr thrown) {
        State& loop = *state;
        loop.running = false;
        if (thrown) *result = Unexpected(PathError("write", loop.name, ENOMEM));
        if (!*result && loop.failed) loop.failed = *result;
        for (SpillChunk& chunk : *chunks) loop.free.push_back(std::move(chunk.buffer));
        if (!loop.failed) loop.queued.clear();
        startJob(state);
        loop.wake.cancel();
      });
}

}  // namespace web
