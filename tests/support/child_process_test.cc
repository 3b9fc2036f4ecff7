/*
 * Checks both ways RunInChild can finish, by the child ending in time or by the deadline, using
 * children that exit, throw, raise a signal or sleep.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

using namespace std::chrono_literals;

void Say(int out, const std::string& text) {
  ssize_t ignored = ::write(out, text.data(), text.size());
  (void)ignored;
}

TEST(RunInChild, CollectsTheOutputAndHowTheChildEnded) {
  ChildResult returned = RunInChild([](int out) { Say(out, "one\ntwo\n"); });
  EXPECT_EQ(returned.output, "one\ntwo\n");
  EXPECT_EQ(returned.status, 0);

  ChildResult exited = RunInChild([](int out) {
    Say(out, "partial");
    ::_exit(7);
  });
  EXPECT_EQ(exited.output, "partial");
  EXPECT_EQ(exited.status, 7);

  EXPECT_EQ(RunInChild([](int) { throw std::runtime_error("in the child"); }).status, 125);
  EXPECT_EQ(RunInChild([](int) { ::raise(SIGKILL); }).status, -1);
  // Nothing the child does reaches this process.
  EXPECT_EQ(RunInChild([](int) { ::setenv("RUN_IN_CHILD_TEST", "set", 1); }).status, 0);
  // The fork gave the child its own copy of the environment, so its setenv changed only that copy.
  EXPECT_EQ(::getenv("RUN_IN_CHILD_TEST"), nullptr);
}

// A child that never ends is killed at the deadline, whether it holds the
// pipe open or has closed it, and the test that ran it fails.
TEST(RunInChild, KillsAChildThatOutlivesItsTime) {
  for (bool close_pipe : {false, true}) {
    SCOPED_TRACE(close_pipe ? "pipe closed" : "pipe open");
    const auto start = std::chrono::steady_clock::now();
    ChildResult result;
    // The macro catches the failure RunInChild adds and passes only if there is exactly one,
    // containing this text; the assignment inside still fills result for the checks below.
    EXPECT_NONFATAL_FAILURE(result = RunInChild(
                                [close_pipe](int out) {
                                  Say(out, "started");
                                  // Closing ends the parent's reading early, so the deadline
                                  // expires while it waits for the exit instead.
                                  if (close_pipe) ::close(out);
                                  ::sleep(60);
                                },
                                200ms),
                            "did not end within 200 ms");
    // Well short of the child's 60 second sleep, so a parent that waited it out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(result.output, "started");
    EXPECT_EQ(result.status, -1);
  }
}

}  // namespace
}  // namespace test_support
