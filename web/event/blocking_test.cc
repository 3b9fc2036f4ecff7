// Blocking work beside the event loop: the loop goes on meanwhile, the
// caller resumes on its loop, failures reach the caller, and a loop that
// ends waits for the work it handed out.
#include "web/event/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace web {
namespace {

namespace net = boost::asio;

TEST(RunBlockingTest, TheLoopServesOthersWhileTheWorkBlocks) {
  net::io_context loop(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id loop_thread;
  std::thread::id work_thread;
  std::thread::id resumed_on;
  bool other_ran_first = false;
  bool other_ran = false;

  net::co_spawn(
      loop,
      [&]() -> Task<void> {
        loop_thread = std::this_thread::get_id();
        co_await RunBlocking([&] {
          work_thread = std::this_thread::get_id();
          released.wait();
        });
        other_ran_first = other_ran;
        resumed_on = std::this_thread::get_id();
      },
      net::detached);
  // Runs on the loop while the work waits, and lets it go on.
  net::post(loop, [&] {
    other_ran = true;
    release.set_value();
  });
  loop.run();

  EXPECT_TRUE(other_ran_first);
  EXPECT_NE(work_thread, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
}

TEST(RunBlockingTest, AnExceptionOfTheWorkReachesTheCaller) {
  net::io_context loop(1);
  std::string caught;
  net::co_spawn(
      loop,
      [&]() -> Task<void> {
        try {
          co_await RunBlocking([] { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      net::detached);
  loop.run();
  EXPECT_EQ(caught, "disk full");
}

TEST(RunBlockingTest, ALoopThatEndsLetsItsWorkFinish) {
  std::atomic<bool> finished = false;
  std::promise<void> started;
  {
    net::io_context loop(1);
    net::co_spawn(
        loop,
        [&]() -> Task<void> {
          co_await RunBlocking([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
          });
        },
        net::detached);
    loop.run_one();  // starts the coroutine, which hands out the work
    started.get_future().wait();
    // The loop is destroyed with its caller still waiting.
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace web
