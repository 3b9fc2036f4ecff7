// The writer of a spilled upload: every byte reaches the file in the order
// handed over, also while the disk is slower than the body and the loop
// has to wait for a buffer; its buffers are bounded and their memory given
// back; a write error reaches the caller and stops the rest.
#include "web/message/spill_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "web/event/blocking.h"

namespace web {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

constexpr size_t kBuffer = 4096;

// The file's contents from the start.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the loop's blocking thread until released, as a slow disk would.
class StalledDisk {
 public:
  explicit StalledDisk(net::io_context& loop) {
    StartBlocking(
        loop.get_executor(),
        [released = release_.get_future().share()](BlockingJob&) { released.wait(); },
        [](std::exception_ptr) {});
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

TEST(SpillWriterTest, EveryByteInOrderWhileTheLoopWaitsForBuffers) {
  const fs::path path =
      fs::temp_directory_path() / ("spill_writer_test." + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head:", 5), 5);  // written before the writer took over

  net::io_context loop(1);
  StalledDisk disk(loop);
  const uint64_t memory_before = UploadMemory::Total();
  constexpr size_t kMaxBuffers = 3;
  constexpr int kChunks = 9;
  std::string expected = "head:";
  int handed = 0;     // chunks handed to the writer so far
  uint64_t held = 0;  // the uploads' memory while the buffers are out
  Result<void> finished = Fail("not finished");
  net::co_spawn(
      loop,
      [&]() -> Task<void> {
        SpillWriter writer(co_await net::this_coro::executor, fd, "page", kBuffer, kMaxBuffers, 5,
                           0);
        for (int i = 0; i < kChunks; ++i) {
          std::unique_ptr<char[]> buffer = co_await writer.Spare();
          if (!buffer) co_return;
          held = std::max(held, UploadMemory::Total() - memory_before);
          // Chunks of every length, from every offset of their buffer.
          const size_t begin = static_cast<size_t>(i) * 397 % kBuffer;
          const size_t size = (kBuffer - begin) / (1 + i % 3);
          for (size_t k = 0; k < size; ++k)
            buffer[begin + k] = static_cast<char>('a' + (i + k) % 26);
          expected.append(buffer.get() + begin, size);
          if (!writer.Write(SpillChunk{std::move(buffer), begin, size})) co_return;
          ++handed;
        }
        finished = co_await writer.Finish();
      },
      net::detached);
  // With the disk held, the writer makes its buffers, hands them over and
  // then waits for one to come back.
  loop.poll();
  EXPECT_EQ(handed, static_cast<int>(kMaxBuffers));
  disk.Release();
  loop.run();

  EXPECT_EQ(handed, kChunks);
  EXPECT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(held, kMaxBuffers * kBuffer);
  EXPECT_EQ(UploadMemory::Total(), memory_before);
  // The caller's descriptor is still its own, at the end of the file.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(expected.size()));
  ::close(fd);
  EXPECT_TRUE(Contents(path) == expected) << "the file differs from the bytes handed over";
  fs::remove(path);
}

TEST(SpillWriterTest, AWriteErrorReachesTheCallerAndStopsTheRest) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  net::io_context loop(1);
  std::vector<std::string> errors;
  bool spare_after_failure = true;
  net::co_spawn(
      loop,
      [&]() -> Task<void> {
        SpillWriter writer(co_await net::this_coro::executor, fd, "page", kBuffer, 2, 0, 0);
        std::unique_ptr<char[]> buffer = co_await writer.Spare();
        std::memset(buffer.get(), 'x', kBuffer);
        if (Result<void> w = writer.Write(SpillChunk{std::move(buffer), 0, kBuffer}); !w) {
          errors.push_back("first write: " + w.error().message);
        }
        Result<void> done = co_await writer.Finish();
        errors.push_back(done ? "finished" : done.error().message);
        if (!done && done.error().code) errors.back() += " (with its code)";
        spare_after_failure = co_await writer.Spare() != nullptr;
        Result<void> again = writer.Write(SpillChunk{});
        errors.push_back(again ? "taken" : again.error().message);
      },
      net::detached);
  loop.run();
  ::close(fd);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "write page: no space left on device (with its code)");
  EXPECT_EQ(errors[1], "write page: no space left on device");
  EXPECT_FALSE(spare_after_failure);
}

}  // namespace
}  // namespace web
