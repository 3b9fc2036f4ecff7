// Helpers for tests that run the built program: run it to completion, or
// start it as a server on a free loopback port and talk raw HTTP to it.
// Every wait has a deadline; servers are stopped by their process id.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/assets_tree.h"

namespace e2e {

using namespace std::chrono_literals;

std::string BinaryPath();
// The companion tool (lint, upload, probe).
std::string CtlBinaryPath();

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed at the deadline
};

// Variables of the test's own environment that a program started here never
// inherits, since they change its log lines or what it listens on.
inline constexpr std::string_view kNotInherited[] = {"NO_COLOR", "MAINTENANCE_ACCESS_LOG",
                                                     "MAINTENANCE_METRICS"};

// How the server process is started, beyond its arguments.
struct StartOptions {
  // When not 0, the soft and hard limits on open descriptors of the process.
  rlim_t max_open_files = 0;
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Runs the program with `args` in `cwd` (the current directory when empty) and
// waits for it to end, killing it after `timeout`.
RunResult Run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
              std::chrono::milliseconds timeout = 10s, const StartOptions& options = {});

// Runs the companion tool with `args`, with `stdin_data` (a few KiB at most) on
// its standard input, and waits for it to end, killing it after `timeout`.
RunResult RunCtl(const std::vector<std::string>& args, const std::string& stdin_data = "",
                 std::chrono::milliseconds timeout = 10s);

// A temporary folder, removed with everything in it when the object goes.
using TempDir = test_support::AssetsTree;

// A temporary assets folder whose standard folder holds the five plain pages,
// each with the content "standard <page>\n".
class AssetsTree : public test_support::AssetsTree {
 public:
  explicit AssetsTree(bool with_standard_pages = true);
};

// A free TCP port on 127.0.0.1 (bound and released, so the window for a race is small).
int FreePort();

// True when process `pid` holds a socket listening on TCP `port` (any
// address), read from /proc: the check that a server answering on a port is
// the one a test started.
bool ListensOn(pid_t pid, int port);

// The program running as a server on 127.0.0.1:<port>.
class Server {
 public:
  // Starts the program with "-l 127.0.0.1:<port> -f <assets>" followed by
  // `extra_args` and waits until the process itself listens on the port and
  // accepts a connection; a port taken meanwhile by another process is
  // replaced by a new one. Fails the current test (and returns null) if the
  // program exits or does not listen within 10 s.
  static std::unique_ptr<Server> Start(const std::string& assets,
                                       const std::vector<std::string>& extra_args = {},
                                       const StartOptions& options = {});
  ~Server();  // kills the process by its id and reaps it

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the process to exit; its status, or -1 if still running.
  int WaitExit(std::chrono::milliseconds timeout = 5s);
  // Whatever the process has written to stderr so far (read without blocking).
  std::string Stderr();
  std::string Stdout();

 private:
  Server() = default;
  void Drain();
  pid_t pid_ = -1;
  int port_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int exit_status_ = -2;
};

// A parsed HTTP response.
struct Response {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string raw;  // every byte received for this response
  // The first value of `name` (case-insensitive) or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A client connection to 127.0.0.1:<port>.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Reads one response; `head_only` for the reply to HEAD (no body despite
  // Content-Length). Fails the test on timeout or a malformed response.
  Response Read(bool head_only = false, std::chrono::milliseconds timeout = 10s);
  // True when response bytes are waiting, or arrive within `timeout`; they
  // stay for the next Read.
  bool HasData(std::chrono::milliseconds timeout);
  // Reads until the server closes the connection or the timeout passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 10s);
  // True when the server has closed the connection (reads EOF within `timeout`).
  bool Closed(std::chrono::milliseconds timeout = 5s);
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// A page upload: POST to `target` with the bearer `token` and `content` as
// the file of the multipart field "file".
std::string UploadRequest(std::string_view target, std::string_view token,
                          std::string_view content);

// Sends `raw` on a new connection and reads one response.
Response Exchange(int port, std::string_view raw, bool head_only = false);

// A GET request with the given target, Host and extra header lines ("Name: value\r\n" each).
std::string Get(std::string_view target, std::string_view host = "example.test",
                std::string_view extra_headers = "");

// Descriptors that process `pid` holds (entries of /proc/<pid>/fd), or -1.
// With `target`, only those whose link reads `target` ("socket:" counts
// every socket; a path counts that file).
int OpenDescriptors(pid_t pid, std::string_view target = "");

// Resident memory of process `pid` in KiB (VmRSS in /proc/<pid>/status), or -1.
long ResidentKiB(pid_t pid);

// Raises this process's soft limit on open descriptors to its hard limit and
// returns the new soft limit.
rlim_t RaiseOpenFileLimit();

// Names in `folder` and below (relative paths, sorted), for checks that
// nothing was left behind.
std::vector<std::string> ListTree(const std::filesystem::path& folder);

}  // namespace e2e
