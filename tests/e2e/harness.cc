/*
 * Starts the programs under test as child processes, captures their output through pipes and talks
 * to them over loopback sockets. One path runs a program to its end and returns status and output;
 * the other keeps a server running, and its object owns the process and the pipe ends until
 * destruction. Blocking clients read one response at a time out of a buffer that carries over
 * between calls, while a crowd of non-blocking clients moves bytes only inside its poll loop.
 * Several helpers read /proc to learn what a process or a TCP connection is doing. Waits are
 * bounded by steady-clock deadlines, and many failures are reported as gtest failures rather than
 * thrown.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string BinaryPath() { return MAINTENANCE_BINARY; }
std::string CtlBinaryPath() { return MAINTENANCECTL_BINARY; }

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait for ever". The cast truncates, so
// 0.4 ms left also gives 0 and poll returns at once with whatever is ready.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is available on `fd` into `sink`; false at end of file.
bool ReadAvailable(int fd, std::string& sink) {
  char buffer[65536];
  // The loop goes on until the descriptor has nothing more, so `fd` must be non-blocking; on a
  // blocking one the read after the last byte would hang until the writer wrote again or closed.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN
  }
}

// Starts `binary` with `args`; its standard input is `in_fd`, or /dev/null when negative.
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args, const fs::path& cwd,
            int out_fd, int err_fd, int in_fd = -1, const StartOptions& options = {}) {
  // The strings are all in place before any pointer to them is taken: a later insertion could move
  // them and leave `argv` pointing at freed memory. The same holds for `env_storage` and `envp`.
  std::vector<std::string> argv_storage{binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made before fork: the child only calls what is safe there.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // What changes the program's log lines and listeners is never inherited:
    // a test that wants it says so.
    bool replaced = false;
    for (std::string_view name : kNotInherited) {
      // The '=' check makes this a match on the whole name: "LOG" matches "LOG=1" but not
      // "LOGS=1".
      replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                              entry[name.size()] == '=');
    }
    // Variables the caller sets are dropped from the inherited ones too, so that the program does
    // not get two entries of one name.
    for (const auto& [name, value] : options.environment) {
      replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                              entry[name.size()] == '=');
    }
    if (!replaced) env_storage.emplace_back(entry);
  }
  // Added after the filter, so a name in kNotInherited still reaches the program when the caller
  // sets it.
  for (const auto& [name, value] : options.environment) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The three descriptors stay the caller's: the child works on its own copies, and the parent
  // must close its write ends itself.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::dup2(in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY), 0);
    // Only the three standard streams go to the program, so that counts of
    // its descriptors and limits on them mean what they say.
    ::close_range(3, ~0u, 0);
    // Runs after the redirection and before execve, so a relative `binary` would be looked up from
    // `cwd`. Status 127 stands for a failed setup step as well as a failed execve. _exit skips the
    // exit handlers and stdio buffers copied from the test process.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // 0 leaves the inherited limit alone. Otherwise soft and hard limit are both set, so an
    // unprivileged program cannot raise its limit again.
    if (options.max_open_files != 0) {
      rlimit limit{options.max_open_files, options.max_open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Exit statuses lie in 0 to 255, so -1 is free to mean that a signal ended the program.
// Server::WaitExit reports that case differently, as 128 plus the signal number.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return -1;
}

// Runs the program to its end and collects both streams. One deadline covers reading and waiting
// together; a program that passes it is killed and fails the test, and the output read so far is
// still returned.
RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                    const fs::path& cwd, std::chrono::milliseconds timeout,
                    const std::string* stdin_data, const StartOptions& options = {}) {
  // `in` starts at -1 so that without input data Spawn sees a negative descriptor and uses
  // /dev/null.
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (stdin_data != nullptr && ::pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  // The parent's copies of the write ends are closed straight after this. While it held them, the
  // reads below would never see end of file.
  pid_t pid = Spawn(binary, args, cwd, out[1], err[1], in[0], options);
  ::close(out[1]);
  ::close(err[1]);
  if (stdin_data != nullptr) {
    // A child that ends without reading must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ::close(in[0]);
    // Small inputs only: they fit in the pipe, so this never waits for the child.
    [[maybe_unused]] ssize_t n = ::write(in[1], stdin_data->data(), stdin_data->size());
    ::close(in[1]);
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  RunResult result;
  auto deadline = Clock::now() + timeout;
  bool out_open = true, err_open = true;
  // Both pipes are read in turns, because a program that fills one pipe while the test waits on
  // the other would block for good. The loop ends when both have reached end of file or time is
  // up.
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll skips an entry whose descriptor is -1, which is how a stream that has ended drops out.
    // Without that its hang-up would make poll return at once each time round.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, MillisLeft(deadline));
    if (out_open) out_open = ReadAvailable(out[0], result.out);
    if (err_open) err_open = ReadAvailable(err[0], result.err);
  }
  ::close(out[0]);
  ::close(err[0]);
  int wstatus = 0;
  // End of file does not mean the process has ended: it may have closed its streams and be running
  // still, so this polls up to the same deadline.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "program did not end in time";
      return result;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.status = DecodeStatus(wstatus);
  return result;
}

}  // namespace

RunResult Run(const std::vector<std::string>& args, const fs::path& cwd,
              std::chrono::milliseconds timeout, const StartOptions& options) {
  return RunBinary(BinaryPath(), args, cwd, timeout, nullptr, options);
}

RunResult RunCtl(const std::vector<std::string>& args, const std::string& stdin_data,
                 std::chrono::milliseconds timeout) {
  // The data pointer is never null here, so even an empty string gives the program a pipe that
  // ends at once, not /dev/null. The empty path keeps the test's own working directory.
  return RunBinary(CtlBinaryPath(), args, {}, timeout, &stdin_data);
}

// Each page names itself, so a test can tell from the body which file was served:
// standard/404.html holds "standard 404" and a newline. AnsweredWithin relies on the text of the
// index page.
AssetsTree::AssetsTree(bool with_standard_pages) {
  if (!with_standard_pages) return;
  for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
    Write(std::string("standard/") + page + ".html", std::string("standard ") + page + "\n");
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname then tells which port it took. The socket is
  // closed before returning, so the number is a hint and not a reservation; Server::Start retries
  // for that reason.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot find a free port";
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Works in two steps: collect the inodes of all listening sockets on this port, then see whether
// one of the process's own descriptors links to one of them.
bool ListensOn(pid_t pid, int port) {
  // A listening socket's line in /proc/net/tcp{,6}: local address
  // "<hex ip>:<hex port>", state 0A, and its inode in the tenth column.
  char wanted[8];
  // The table has ports as four upper-case hex digits, so 8080 becomes ":1F90". Colon, digits and
  // terminator take 6 of the 8 bytes.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Only the last five characters are compared, so any local address counts: "0100007F:1F90"
      // and the longer IPv6 form both match ":1F90".
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // Descriptor links of sockets read "socket:[12345]", the form built above. If the process has
  // gone, the error code leaves the iterator at its end and the answer is false.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

std::unique_ptr<Server> Server::Start(const std::string& assets,
                                      const std::vector<std::string>& extra_args,
                                      const StartOptions& options) {
  // A port found free may be taken by another test's server before this
  // one binds it; that start fails, and another port is tried. Only a
  // process that holds the listening socket itself counts as started, so a
  // test never talks to a server it did not start.
  std::string failures;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A new object for each attempt: the failed one goes out of scope at the end of the round and
    // closes its pipe ends.
    std::unique_ptr<Server> server(new Server());
    server->port_ = FreePort();
    std::vector<std::string> args{"-l", "127.0.0.1:" + std::to_string(server->port_), "-f", assets};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return nullptr;
    }
    server->pid_ = Spawn(BinaryPath(), args, {}, out[1], err[1], -1, options);
    ::close(out[1]);
    ::close(err[1]);
    server->out_fd_ = out[0];
    server->err_fd_ = err[0];
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);

    auto deadline = Clock::now() + 10s;
    // WaitExit(0ms) is a single check that does not wait, and -1 means still running. An early
    // exit thus ends the loop long before the 10 s are over.
    while (Clock::now() < deadline && server->WaitExit(0ms) == -1) {
      if (ListensOn(server->pid_, server->port_)) {
        // The probe is a real connection that the server sees; it is closed as this scope is left.
        Connection probe(server->port_);
        if (probe.ok()) return server;
      }
      std::this_thread::sleep_for(5ms);
      // Reading while waiting keeps a talkative server from blocking on a full pipe before it
      // listens.
      server->Drain();
    }
    server->Drain();
    if (server->WaitExit(0ms) == -1) {
      ADD_FAILURE() << "server did not listen within 10 s; stderr: " << server->err_;
      return nullptr;
    }
    // Only this text in standard error leads to another attempt. Any other early exit would most
    // likely repeat, so it fails at once with the output attached.
    if (server->err_.find("address already in use") == std::string::npos) {
      ADD_FAILURE() << "server exited with status " << server->WaitExit(0ms)
                    << " before listening; stdout: " << server->out_
                    << "; stderr: " << server->err_;
      return nullptr;
    }
    failures += server->err_;
  }
  ADD_FAILURE() << "every port tried was taken: " << failures;
  return nullptr;
}

Server::~Server() {
  // exit_status_ is -2 until the process has been reaped. After that its pid may belong to another
  // process and must not be signalled. The check for a positive pid matters as well, since kill
  // with -1 addresses every process the caller may signal.
  if (pid_ > 0 && exit_status_ == -2) {
    ::kill(pid_, SIGKILL);
    int wstatus;
    ::waitpid(pid_, &wstatus, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Gives the exit status, or -1 if the server is still running at the timeout. The status is kept,
// because a process can be reaped only once; later calls return the stored value without waiting.
int Server::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_status_ != -2) return exit_status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) {
      // A signal shows as 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
      exit_status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      // What the server wrote just before it ended is still in the pipes and is collected here.
      Drain();
      return exit_status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// Moves what the pipes hold now into out_ and err_, which only grow. Nothing reads the pipes
// between calls, so a server that writes a lot depends on the test calling this, directly or
// through Stdout and Stderr.
void Server::Drain() {
  ReadAvailable(out_fd_, out_);
  ReadAvailable(err_fd_, err_);
}

std::string Server::Stderr() {
  Drain();
  return err_;
}

std::string Server::Stdout() {
  Drain();
  return out_;
}

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give ""; HasHeader tells them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return true;
    }
  }
  return false;
}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On failure fd_ goes back to -1, the mark for "no connection" that Close checks, so destroying
  // a failed connection is harmless.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The port the kernel gave the client's end, or 0 if it cannot be told. With the server's port it
// picks this connection out of /proc/net/tcp.
int Connection::local_port() const {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

// send may take only part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL turns
// a closed peer into an error reported here instead of a SIGPIPE that would end the test.
void Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Appends the result of one recv to buffer_. False covers timeout, end of stream and error alike;
// callers that must tell an end from a timeout use Closed.
bool Connection::Fill(Clock::time_point deadline) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, MillisLeft(deadline)) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  buffer_.append(buffer, static_cast<size_t>(n));
  return true;
}

// Takes exactly one response off the front of buffer_. Bytes beyond it stay there, so several
// responses on one connection can be read with repeated calls. `head_only` must be set for the
// answer to a HEAD request, whose Content-Length announces a body that never comes.
Response Connection::Read(bool head_only, std::chrono::milliseconds timeout) {
  Response response;
  auto deadline = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) {
      ADD_FAILURE() << "no complete response head; got: " << buffer_;
      response.raw = buffer_;
      buffer_.clear();
      return response;
    }
  }
  std::string head = buffer_.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  response.status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters and its code starts at index 9; atoi stops at the space
  // behind it.
  if (response.status_line.size() >= 12)
    response.status = std::atoi(response.status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    // In a line without a colon the whole line becomes the name and the value is empty.
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(name, value);
    pos = end + 2;
  }
  size_t body_start = head_end + 4;
  size_t length = 0;
  // These responses end with the head whatever their headers say; waiting for a body would run
  // into the timeout.
  bool no_body = head_only || response.status == 304 || response.status == 204 ||
                 (response.status >= 100 && response.status < 200);
  if (!no_body) {
    if (response.HasHeader("Content-Length")) {
      length = std::stoull(response.Header("Content-Length"));
    } else {
      // Without a length the body runs to the end of the connection.
      while (Fill(deadline)) {
      }
      length = buffer_.size() - body_start;
    }
  }
  // `length` counts from body_start: with the head ending at 80 and a Content-Length of 15,
  // body_start is 84 and reading goes on until 99 bytes are there.
  while (buffer_.size() < body_start + length) {
    if (!Fill(deadline)) {
      ADD_FAILURE() << "response body shorter than Content-Length";
      break;
    }
  }
  // After a short body this cuts the length to what arrived, so that body, raw and the erase below
  // agree.
  length = std::min(length, buffer_.size() - body_start);
  response.body = buffer_.substr(body_start, length);
  response.raw = buffer_.substr(0, body_start + length);
  buffer_.erase(0, body_start + length);
  return response;
}

// Bytes left over from an earlier Read count as data and are reported without waiting.
bool Connection::HasData(std::chrono::milliseconds timeout) {
  return !buffer_.empty() || Fill(Clock::now() + timeout);
}

// Returns at the end of the connection or at the timeout, without saying which, and includes what
// earlier reads left in the buffer.
std::string Connection::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

// True once the server has ended or reset the connection. Data that comes first is kept in buffer_
// for a later Read, and a connection that is merely quiet gives false.
bool Connection::Closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, MillisLeft(deadline)) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buffer_.append(buffer, static_cast<size_t>(n));
  }
}

// On loopback each connection has two lines, one for each end. The argument order chooses the end:
// `local_port` is the port of the one whose queues are wanted.
SocketQueues QueuesOf(int local_port, int remote_port) {
  // A line of /proc/net/tcp: "<hex ip>:<hex port>" of both ends, the state,
  // "<tx_queue>:<rx_queue>" in hex, and "<timer>:<expiry>", where timer 4
  // is the zero-window probe.
  char local_end[8];
  char remote_end[8];
  std::snprintf(local_end, sizeof local_end, ":%04X", local_port);
  std::snprintf(remote_end, sizeof remote_end, ":%04X", remote_port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (!local.ends_with(local_end) || !remote.ends_with(remote_end)) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    SocketQueues found{.found = true};
    // For example, "00000010:00000000" gives 16 bytes unacknowledged and none unread.
    found.unacknowledged = std::stol(queues.substr(0, colon), nullptr, 16);
    found.unread = std::stol(queues.substr(colon + 1), nullptr, 16);
    found.window_closed = timer.starts_with("04:");
    return found;
  }
  return {};
}

// Waits until the server has read everything sent on `c`. Both ends must be in the table; a
// connection that has vanished does not count as taken up. The check comes before the clock, so
// even a zero timeout looks once.
bool TakenUp(const Connection& c, int server_port, std::chrono::milliseconds timeout) {
  const int client_port = c.local_port();
  for (auto deadline = Clock::now() + timeout;;) {
    // The client's end first: once nothing is left unacknowledged there,
    // all of it is on the server's end, so nothing unread there means read.
    const SocketQueues client = QueuesOf(client_port, server_port);
    const SocketQueues server = QueuesOf(server_port, client_port);
    if (client.found && server.found && client.unacknowledged == 0 && server.unread == 0) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Looks at the server's end: its zero-window timer runs when the client has stopped reading and
// its receive window is full.
bool ReplyStalled(const Connection& c, int server_port, std::chrono::milliseconds timeout) {
  const int client_port = c.local_port();
  for (auto deadline = Clock::now() + timeout;;) {
    if (QueuesOf(server_port, client_port).window_closed) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string UploadRequest(std::string_view target, std::string_view token,
                          std::string_view content) {
  constexpr std::string_view kBoundary = "e2e-upload-boundary";
  // The body is built first because its size goes into the header. The framing takes 144 bytes, so
  // a content of 10 bytes gives Content-Length 154. The content goes in as it is and must not hold
  // the boundary line.
  std::string body = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n"
                     "Content-Type: text/html\r\n\r\n";
  body.append(content);
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  std::string request = "POST ";
  request.append(target).append(" HTTP/1.1\r\nHost: upload.test\r\nAuthorization: Bearer ");
  request.append(token).append("\r\nContent-Type: multipart/form-data; boundary=");
  request.append(kBoundary).append("\r\nContent-Length: ");
  request.append(std::to_string(body.size())).append("\r\n\r\n");
  return request + body;
}

Response Exchange(int port, std::string_view raw, bool head_only) {
  Connection connection(port);
  EXPECT_TRUE(connection.ok()) << "cannot connect to port " << port;
  if (!connection.ok()) return {};
  connection.Send(raw);
  return connection.Read(head_only);
}

// `extra_headers` must end each of its lines with CRLF itself; the last append adds only the blank
// line that closes the head.
std::string Get(std::string_view target, std::string_view host, std::string_view extra_headers) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  request.append(extra_headers).append("\r\n");
  return request;
}

// A refused connection just gives false, but a response that does not come in time also fails the
// test, through Read. The expected body is the index page that AssetsTree writes.
bool AnsweredWithin(int port, std::chrono::milliseconds within) {
  Connection c(port);
  if (!c.ok()) return false;
  c.Send(Get("/"));
  Response r = c.Read(false, within);
  return r.status == 200 && r.body == "standard index\n";
}

long WarmedIdleKiB(const Server& server) {
  // The requests come first so that memory the server takes when it begins to serve is already
  // part of the figure.
  for (int i = 0; i < 20; ++i) {
    if (!AnsweredWithin(server.port(), 5s)) {
      ADD_FAILURE() << "the server did not answer request " << i;
      return -1;
    }
  }
  return ResidentKiB(server.pid());
}

// An empty target counts every descriptor, "socket:" counts all sockets whatever their inode, and
// anything else must equal the link exactly. The result is -1 if the folder cannot be read, as
// when the process has ended.
int OpenDescriptors(pid_t pid, std::string_view target) {
  std::error_code ec;
  int count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (target.empty()) {
      ++count;
      continue;
    }
    std::error_code link_error;
    std::string link = fs::read_symlink(it->path(), link_error).string();
    bool counted = target == "socket:" ? link.starts_with(target) : link == target;
    if (!link_error && counted) ++count;
  }
  return ec ? -1 : count;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // In a line such as "VmRSS:   5120 kB", atol skips the blanks and stops at the unit, giving
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

namespace {

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, and Crowd::Add prints it, so the error from connect is kept across
    // the call.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

Crowd::Crowd(int port, int count) : port_(port) {
  clients_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) Add();
}

Crowd::~Crowd() { Close(); }

// A client that fails to connect keeps its place with fd -1, so that the returned index stays
// valid and later numbers do not shift.
size_t Crowd::Add() {
  Client& client = clients_.emplace_back();
  client.fd = ConnectLoopback(port_);
  if (client.fd < 0) {
    ADD_FAILURE() << "cannot connect client " << clients_.size() - 1 << ": "
                  << std::strerror(errno);
    client.closed_at = Clock::now();
  } else {
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  }
  return clients_.size() - 1;
}

void Crowd::Queue(Client& client, const std::shared_ptr<const std::string>& bytes) {
  // Empty pieces must stay out: with one at the front, send would return 0 and Pump would never
  // get past it. Closed clients ignore new bytes.
  if (client.fd < 0 || bytes->empty()) return;
  client.queue.push_back(bytes);
  client.unsent += bytes->size();
}

void Crowd::Queue(size_t i, std::string_view bytes) {
  Queue(clients_[i], std::make_shared<const std::string>(bytes));
}

void Crowd::QueueAll(std::string_view bytes) {
  // All clients share this one copy; each holds only a pointer and its own offset, so a large
  // request to a big crowd costs its size once.
  const auto shared = std::make_shared<const std::string>(bytes);
  for (Client& client : clients_) Queue(client, shared);
}

size_t Crowd::Unsent(size_t i) const { return clients_[i].unsent; }

int Crowd::Open() const {
  return static_cast<int>(
      std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd >= 0; }));
}

// `unsent` is left as it was although the queue is emptied: SendAll reads it afterwards to tell
// clients that got everything out from those cut off midway.
void Crowd::Ended(Client& client) {
  ::close(client.fd);
  client.fd = -1;
  client.queue.clear();
  client.closed_at = Clock::now();
}

void Crowd::Close(size_t i) {
  if (clients_[i].fd >= 0) Ended(clients_[i]);
}

void Crowd::Close() {
  for (size_t i = 0; i < clients_.size(); ++i) Close(i);
}

// Reads until nothing is waiting; true means that the client should stay open.
bool Crowd::Receive(Client& client) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      client.received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // In this mode the end of the server's stream stops only the reading. Pump then no longer asks
    // for POLLIN, which would otherwise be ready all the time.
    if (n == 0 && keep_sending_after_end_) {
      client.read_end = true;
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Say pieces of 10 and 6 bytes are queued, the offset is 8 and 2 more go out: the offset reaches
// 10, the first piece is dropped and the offset returns to 0 for the second.
void Crowd::Sent(Client& client, size_t n) {
  client.unsent -= n;
  client.offset += n;
  while (!client.queue.empty() && client.offset >= client.queue.front()->size()) {
    client.offset -= client.queue.front()->size();
    client.queue.pop_front();
  }
}

// Drives all open clients from one thread. True comes only from `done`; false means that time ran
// out or no client is open. Without `done` it runs until one of those happens.
bool Crowd::Pump(Clock::time_point until, const std::function<bool()>& done) {
  std::vector<pollfd> waiting;
  std::vector<Client*> polled;
  for (;;) {
    // `done` runs before the pointers in `polled` are gathered, so it may add or close clients
    // without leaving one of them stale.
    if (done && done()) return true;
    waiting.clear();
    polled.clear();
    for (Client& client : clients_) {
      if (client.fd < 0) continue;
      // POLLOUT is asked for only while bytes are waiting; an idle socket is nearly always
      // writable and would turn the loop into a busy one.
      const short events =
          static_cast<short>((client.read_end ? 0 : POLLIN) | (client.unsent > 0 ? POLLOUT : 0));
      waiting.push_back(pollfd{client.fd, events, 0});
      polled.push_back(&client);
    }
    if (waiting.empty() || Clock::now() >= until) return false;
    if (::poll(waiting.data(), waiting.size(), MillisLeft(until)) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      Client& client = *polled[k];
      const short revents = waiting[k].revents;
      bool open = true;
      // poll reports POLLHUP and POLLERR unasked. Reading comes first, so a reply sent before the
      // server closed is kept.
      if (revents & (POLLIN | POLLHUP | POLLERR)) open = Receive(client);
      if (open && (revents & POLLOUT) && client.unsent > 0) {
        // `unsent` above 0 on an open client means that the queue has a front piece. One piece
        // goes out per round, so no client holds up the others.
        const std::string& piece = *client.queue.front();
        const ssize_t n = ::send(client.fd, piece.data() + client.offset,
                                 piece.size() - client.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          Sent(client, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The server has gone; what it sent before may still be read.
          Receive(client);
          open = false;
        }
      }
      if (!open) {
        // Set only here, so it tells an end by the server from a Close by the test.
        client.closed_by_server = true;
        Ended(client);
      }
    }
  }
}

// Returns how many of the clients open at the start got all their bytes out, including any queued
// earlier. If one of three is closed with 40 bytes left, the result is 2.
int Crowd::SendAll(std::string_view bytes, std::chrono::milliseconds timeout) {
  std::vector<size_t> sending;
  for (size_t i = 0; i < clients_.size(); ++i) {
    // Clients closed beforehand are left out: their `unsent` may be 0, and they would be counted
    // as served.
    if (clients_[i].fd >= 0) sending.push_back(i);
  }
  QueueAll(bytes);
  Pump(Clock::now() + timeout, [&] {
    // A client that has closed no longer holds up the wait.
    return std::none_of(sending.begin(), sending.end(),
                        [&](size_t i) { return clients_[i].fd >= 0 && clients_[i].unsent > 0; });
  });
  return static_cast<int>(std::count_if(sending.begin(), sending.end(),
                                        [&](size_t i) { return clients_[i].unsent == 0; }));
}

rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The soft limit may go up to the hard one without privilege. The value is read back afterwards,
  // so the result is the limit in force even if setting it failed; 0 means it could not be read at
  // all.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Lists folders as well as files, as paths relative to `folder`. Sorting is needed because
// directory order is unspecified and tests compare lists. A folder that does not exist gives an
// empty list.
std::vector<std::string> ListTree(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(fs::relative(it->path(), folder, ec).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace e2e
