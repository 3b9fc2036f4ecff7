// Runs a function in a child process and collects what it wrote and how it
// ended: for tests of what binds a whole process, such as a sandbox, a
// dropped user or an exit, which must not bind the test itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

struct ChildResult {
  std::string output;  // every byte the child wrote on its `out` descriptor
  int status = -1;     // its exit status; -1 when a signal ended it
};

// Forks. The child runs `body` with `out`, the write end of a pipe, and
// then exits with status 0 unless `body` ended it first (with `_exit`); an
// exception out of `body` ends it with status 125. The parent reads the
// pipe to its end and reaps the child. A child that has not closed the pipe
// within `timeout` is killed, which fails the current test.
ChildResult RunInChild(const std::function<void(int out)>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test_support
