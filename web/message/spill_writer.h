// Writes the data of an upload that has gone to its temporary file beside
// the event loop, while the loop reads on: the buffers the body was read
// into are handed over as they are, written in order by the loop's
// blocking thread, and come back to be read into again. A few buffers
// circulate, charged to the uploads' memory budget, so that receiving and
// writing overlap and the memory stays bounded; the loop waits only when
// every buffer is still being written.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "web/event/task.h"
#include "web/message/multipart_file.h"

namespace web {

// Bytes [begin, begin + size) of an owned buffer, to be written.
struct SpillChunk {
  std::unique_ptr<char[]> buffer;
  size_t begin = 0;
  size_t size = 0;
};

// One file's writer; used on its loop by one coroutine at a time.
class SpillWriter {
 public:
  // Writes into `fd` from its current position on; `fd` stays the caller's
  // (the writer works on a duplicate of its own, so that a write still
  // running when the caller lets go never reaches another file). At most
  // `max_buffers` buffers of `buffer_size` bytes are made; `written` bytes
  // of the file are there already, of which write-back has begun for
  // `written_back`. `name` names the file in errors.
  SpillWriter(const boost::asio::any_io_executor& loop, int fd, std::string name,
              size_t buffer_size, size_t max_buffers, uint64_t written, uint64_t written_back);
  // A write still running goes on to its end; what is queued is dropped.
  ~SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;

  // A buffer of buffer_size bytes to read into: one that has been written,
  // a new one while fewer than max_buffers exist and the uploads' budget
  // has room, or else the first to come back once written. Null when there
  // is none to wait for (no buffer can be had and nothing is being
  // written), or once a write has failed.
  Task<std::unique_ptr<char[]>> Spare();
  // Queues `chunk` (its buffer one of Spare's size) to be written after
  // the chunks before it, and starts writing when nothing is being
  // written. Fails with the first write error so far.
  [[nodiscard]] Result<void> Write(SpillChunk chunk);
  // Waits until everything queued is written; the first write error.
  [[nodiscard]] Task<Result<void>> Finish();

 private:
  struct State;
  // Starts a job beside the loop that writes what `state` has queued,
  // unless one runs already; as it ends, it starts the next.
  static void startJob(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace web
