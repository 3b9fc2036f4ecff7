/*
 * Runs a function in a forked child and gathers its output and exit status under one deadline. The
 * parent drains the pipe until the child's end closes and only then polls for the exit, so output
 * larger than the pipe's buffer does not leave the child stuck. Whichever stage runs out of time
 * leads to the same kill, reap and failed test.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

ChildResult RunInChild(const std::function<void(int out)>& body,
                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  ChildResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The child must never return into the test framework, which would
    // go on running the parent's tests in it.
    try {
      body(pipe_fds[1]);
    } catch (...) {
      ::_exit(125);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    // Worked out anew each round, so time already spent is not granted again: with 200 ms given
    // and 150 used, poll waits at most 50.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&readable, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, which can come only because the parent closed its own write end
    // after the fork.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // A child that closed the pipe early still gets only what is left of the time.
  int wstatus = 0;
  bool reaped = false;
  while (!timed_out && !reaped) {
    // WNOHANG returns 0 at once while the child runs, which lets the loop check the deadline
    // between tries.
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    reaped = done == pid;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
    if (reaped) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(1000);
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "the child process did not end within " << timeout.count()
                  << " ms; it wrote: " << result.output;
    return result;
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace test_support
