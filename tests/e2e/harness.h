// Helpers for tests that run the built program: run it to completion, or
// start it as a server on a free loopback port and talk raw HTTP to it.
// Every wait has a deadline; servers are stopped by their process id.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/assets_tree.h"

namespace e2e {

using namespace std::chrono_literals;

#ifdef MAINTENANCE_SANITIZED
// The sanitizers' allocators hold memory back on purpose and everything
// runs slower: neither memory nor how soon something happens is checked.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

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
inline constexpr std::string_view kNotInherited[] = {
    "NO_COLOR", "MAINTENANCE_ACCESS_LOG", "MAINTENANCE_METRICS", "MAINTENANCE_ERROR_BACKEND",
    "MAINTENANCE_RETRY_AFTER"};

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
  // The client's own port, which names the connection in the kernel's tables.
  int local_port() const;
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

// How the kernel holds one TCP connection from one of its ends, as
// /proc/net/tcp shows it.
struct SocketQueues {
  bool found = false;
  // Bytes given to send that the other end has not acknowledged yet.
  long unacknowledged = 0;
  // Bytes received that the program has not read yet.
  long unread = 0;
  // The other end's window is closed and there is more to send: the
  // sender probes until the other end reads.
  bool window_closed = false;
};

// The end of a loopback connection with port `local_port` whose peer has
// port `remote_port`.
SocketQueues QueuesOf(int local_port, int remote_port);

// True once the server on `server_port` has read every byte sent on `c`
// so far (none waits on either end), tried until `timeout` passes.
bool TakenUp(const Connection& c, int server_port, std::chrono::milliseconds timeout = 10s);

// True once the server on `server_port` cannot send more of its reply on
// `c` until the client reads (the client's window is closed), tried until
// `timeout` passes.
bool ReplyStalled(const Connection& c, int server_port, std::chrono::milliseconds timeout = 10s);

// A page upload: POST to `target` with the bearer `token` and `content` as
// the file of the multipart field "file".
std::string UploadRequest(std::string_view target, std::string_view token,
                          std::string_view content);

// Sends `raw` on a new connection and reads one response.
Response Exchange(int port, std::string_view raw, bool head_only = false);

// Sends a GET for / on a new connection: true when it is answered with the
// standard index page of AssetsTree within `within`.
bool AnsweredWithin(int port, std::chrono::milliseconds within);

// A GET request with the given target, Host and extra header lines ("Name: value\r\n" each).
std::string Get(std::string_view target, std::string_view host = "example.test",
                std::string_view extra_headers = "");

// Descriptors that process `pid` holds (entries of /proc/<pid>/fd), or -1.
// With `target`, only those whose link reads `target` ("socket:" counts
// every socket; a path counts that file).
int OpenDescriptors(pid_t pid, std::string_view target = "");

// Resident memory of process `pid` in KiB (VmRSS in /proc/<pid>/status), or -1.
long ResidentKiB(pid_t pid);
// The resident memory of `server` in KiB once it has answered a few
// requests, every thread's buffers made: the idle figure a test measures
// against. Fails the test when a request goes unanswered.
long WarmedIdleKiB(const Server& server);

// Loopback clients driven all at once without ever blocking on one: each
// sends what was queued for it as fast as the server takes it, keeps every
// byte the server sends, and notes when the server ended its connection
// (end of file, a reset or a failed send). Closed when the object goes.
class Crowd {
 public:
  // Connects `count` clients to 127.0.0.1:<port>; one that cannot connect
  // fails the test and is counted as ended.
  Crowd(int port, int count);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connects one more client; its index.
  size_t Add();
  // From now on a client that reads the end of what the server sends keeps
  // its own side open and goes on sending, as an attacker would: its
  // connection has ended only once the server resets it (a send or read
  // fails).
  void KeepSendingAfterEnd() { keep_sending_after_end_ = true; }
  size_t size() const { return clients_.size(); }

  // Adds `bytes` to what client `i` (or every client not ended) is yet to send.
  void Queue(size_t i, std::string_view bytes);
  void QueueAll(std::string_view bytes);
  // Bytes client `i` is yet to send.
  size_t Unsent(size_t i) const;

  // Sends and receives on every client until `until`, or until `done`
  // returns true (asked after each round), or until every client has ended;
  // what `done` returned last.
  bool Pump(std::chrono::steady_clock::time_point until, const std::function<bool()>& done = {});
  // Sends `bytes` on every client; how many took all of them within `timeout`.
  int SendAll(std::string_view bytes, std::chrono::milliseconds timeout);

  const std::string& Received(size_t i) const { return clients_[i].received; }
  // True when the server ended client `i`'s connection, and when.
  bool ClosedByServer(size_t i) const { return clients_[i].closed_by_server; }
  std::chrono::steady_clock::time_point ClosedAt(size_t i) const { return clients_[i].closed_at; }
  // Clients whose connection is still open.
  int Open() const;

  // Closes client `i` from this side (or every client).
  void Close(size_t i);
  void Close();

 private:
  struct Client {
    int fd = -1;
    // What is left to send: pieces shared among clients, and the offset in the first.
    std::deque<std::shared_ptr<const std::string>> queue;
    size_t offset = 0;
    size_t unsent = 0;
    std::string received;
    bool closed_by_server = false;
    bool read_end = false;  // the server has closed its sending side
    std::chrono::steady_clock::time_point closed_at{};
  };
  void Queue(Client& client, const std::shared_ptr<const std::string>& bytes);
  // Reads what is waiting; false when the server has ended the connection.
  bool Receive(Client& client);
  void Sent(Client& client, size_t n);
  void Ended(Client& client);
  int port_;
  bool keep_sending_after_end_ = false;
  std::vector<Client> clients_;
};

// Raises this process's soft limit on open descriptors to its hard limit and
// returns the new soft limit.
rlim_t RaiseOpenFileLimit();

// Names in `folder` and below (relative paths, sorted), for checks that
// nothing was left behind.
std::vector<std::string> ListTree(const std::filesystem::path& folder);

}  // namespace e2e
