#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "web/http_date.h"
#include "web/http_parse.h"
#include "web/server_internal.h"

namespace web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Bytes asked of the socket per read while a request head arrives.
constexpr size_t kHeadReadSize = 8192;
// A body the handler left unread is read and dropped, to keep the
// connection, only up to this size; a larger one closes the connection.
constexpr uint64_t kMaxDrain = 256 * 1024;
// iovec entries handed to one sendmsg call.
constexpr size_t kMaxIov = 64;
// How long a closing connection waits before close(2) when input may remain
// unread: closing with unread input sends a reset, which can destroy the
// reply before the client has read it.
constexpr auto kLingerTime = 500ms;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(trimSpaces(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The system's reason for a failure, in the lower-case form of the other messages.
std::string reasonOf(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemReason(ec.value());
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
  return reason;
}

// Accept failures that pass: out of descriptors or memory, or a connection
// that went away before it was accepted. accept(2) also reports pending
// network errors of the new connection, which pass as well.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The end of a request head in `data`: the index just past the empty line
// that ends it ("\n\n" or "\n\r\n"), or npos. Searching starts at `from`.
size_t findHeadEnd(std::string_view data, size_t from) {
  for (size_t p = data.find('\n', from); p != std::string_view::npos; p = data.find('\n', p + 1)) {
    if (p + 1 < data.size() && data[p + 1] == '\n') return p + 2;
    if (p + 2 < data.size() && data[p + 1] == '\r' && data[p + 2] == '\n') return p + 3;
  }
  return std::string_view::npos;
}

void appendHeaderText(std::string& out, std::string_view text) {
  // A line break in a field would start a new field or end the head.
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// A request that is refused before the handler sees it.
struct Rejection {
  int status = 0;  // 0: the request is well formed
  std::string reason;
};

// One client connection: reads requests, calls the handler and writes the
// replies, one at a time, in order. Runs as one coroutine; the handler's
// body reads come back here through the BodyReader interface.
class Conn final : public BodyReader {
 public:
  Conn(tcp::socket socket, const Handler& handler, const ServerOptions& options,
       std::chrono::milliseconds linger = kLingerTime)
      : socket_(std::move(socket)), handler_(handler), options_(options), linger_(linger) {}

  Task<void> Run();
  Task<Result<size_t>> ReadSome(std::span<char> out) override;

 private:
  enum class Head { kReady, kClosed, kTooLarge };

  Task<Head> readHead(size_t& head_size);
  Rejection parseHead(size_t head_size);
  Task<bool> drainBody();
  bool handlerAsksToClose() const;
  void serializeHead(bool close, bool keep_alive);
  Task<bool> sendReply(bool head_only, bool close, bool keep_alive);
  Task<bool> writeAll(std::span<iovec> iov, bool more);
  Task<bool> sendFile(const FileRange& range);
  Task<bool> copyFile(int fd, off_t offset, uint64_t length);
  Task<bool> waitWritable();
  Task<void> closeGracefully();

  tcp::socket socket_;
  const Handler& handler_;
  const ServerOptions& options_;
  std::chrono::milliseconds linger_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request request_;
  ResponseWriter writer_;
  std::string head_;
  bool continue_pending_ = false;
  bool body_failed_ = false;     // reading the body failed; the connection must close
  bool body_malformed_ = false;  // ... because the body's framing is broken
  std::string body_error_;
};

Task<void> Conn::Run() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Without read time limits, dead peers are found by TCP keep-alive probes.
  socket_.set_option(net::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Replies are written with sendmsg and sendfile directly, waiting for
  // writability on EAGAIN.
  socket_.native_non_blocking(true, ec);
  if (ec) co_return;

  for (;;) {
    size_t head_size = 0;
    Head head = co_await readHead(head_size);
    if (head == Head::kClosed) co_return;

    Rejection rejection;
    if (head == Head::kTooLarge) {
      rejection.status = 431;
    } else {
      rejection = parseHead(head_size);
    }

    writer_.Reset();
    bool close = true;
    bool keep_alive = false;
    bool head_only = false;
    if (rejection.status != 0) {
      std::string message = std::to_string(rejection.status);
      message.append(" ").append(StatusText(rejection.status));
      if (!rejection.reason.empty()) message.append(": ").append(rejection.reason);
      PlainError(writer_, message, rejection.status);
    } else {
      co_await handler_(writer_, request_);
      close = !parser_->get().keep_alive() || body_failed_ || handlerAsksToClose();
      if (!close && !parser_->is_done()) {
        // A client waiting for "100 Continue" may or may not send its body
        // now, so the connection cannot be reused.
        close = continue_pending_ || !(co_await drainBody());
        if (body_malformed_) {
          // The handler answered without seeing that the body was broken.
          writer_.Reset();
          PlainError(writer_, "400 Bad Request: " + body_error_, 400);
        }
      }
      keep_alive = !close && request_.version == 10;
      head_only = request_.method == "HEAD";
    }

    bool sent = co_await sendReply(head_only, close, keep_alive);
    // Nothing of the request or reply is kept while the connection waits
    // for the next request: above all no open file of the body.
    writer_.Reset();
    request_.headers.Clear();
    if (!sent) co_return;
    if (close) {
      co_await closeGracefully();
      co_return;
    }
  }
}

Task<Conn::Head> Conn::readHead(size_t& head_size) {
  size_t scanned = 0;
  for (;;) {
    if (buffer_.size() == 0) {
      // Idle between requests: hold no buffer until the client sends again.
      buffer_.shrink_to_fit();
      if (parser_ && parser_->is_done()) parser_.reset();
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return Head::kClosed;
    }
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (scanned == 0) {
      // Empty lines before a request line are ignored.
      size_t skip = 0;
      for (;;) {
        if (data.substr(skip, 2) == "\r\n") {
          skip += 2;
        } else if (data.substr(skip, 1) == "\n") {
          skip += 1;
        } else {
          break;
        }
      }
      buffer_.consume(skip);
      data.remove_prefix(skip);
    }
    size_t end = findHeadEnd(data, scanned);
    if (end != std::string_view::npos) {
      if (end > options_.max_header_bytes) co_return Head::kTooLarge;
      head_size = end;
      co_return Head::kReady;
    }
    if (data.size() > options_.max_header_bytes) co_return Head::kTooLarge;
    // The terminator is at most three bytes long and may straddle two reads.
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kHeadReadSize), kTuple);
    if (ec) co_return Head::kClosed;  // gone before a whole head arrived: nothing to answer
    buffer_.commit(n);
  }
}

Rejection Conn::parseHead(size_t head_size) {
  std::string_view head(static_cast<const char*>(buffer_.data().data()), head_size);
  // A line that begins with white space would continue the field before it
  // (obsolete line folding); such requests are refused rather than joined.
  for (size_t p = head.find('\n'); p != std::string_view::npos && p + 1 < head.size();
       p = head.find('\n', p + 1)) {
    if (head[p + 1] == ' ' || head[p + 1] == '\t') return {400, "obsolete line folding"};
  }

  // A well-formed version other than 1.0 and 1.1 is refused as unsupported
  // rather than as malformed.
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  std::string_view version_text = line.substr(line.rfind(' ') + 1);
  if (version_text.size() == 8 && version_text.substr(0, 5) == "HTTP/" &&
      isDigit(version_text[5]) && version_text[6] == '.' && isDigit(version_text[7]) &&
      version_text != "HTTP/1.0" && version_text != "HTTP/1.1") {
    return {505, ""};
  }

  parser_.emplace();
  // The head's size was checked while it was read; the body has no limit.
  parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser_->body_limit(boost::none);
  parser_->eager(false);
  error_code ec;
  size_t used = 0;
  try {
    used = parser_->put(net::const_buffer(head.data(), head.size()), ec);
  } catch (const std::length_error&) {
    // The field store holds at most 64 KiB in one field name or value.
    return {431, ""};
  }
  if (ec || !parser_->is_header_done() || used != head_size) {
    return {400, ec && ec != http::error::need_more ? ec.message() : "malformed request head"};
  }

  const auto& message = parser_->get();
  int version = message.version();
  if (version != 10 && version != 11) return {505, ""};

  int host_count = 0;
  std::string_view host;
  int transfer_encodings = 0;
  std::string_view transfer_encoding;
  bool expects_continue = false;
  for (const auto& field : message) {
    switch (field.name()) {
      case http::field::host:
        ++host_count;
        host = field.value();
        break;
      case http::field::transfer_encoding:
        ++transfer_encodings;
        transfer_encoding = field.value();
        break;
      case http::field::expect:
        expects_continue = expects_continue || EqualsIgnoreCase(field.value(), "100-continue");
        break;
      default:
        break;
    }
  }
  // Only chunked framing is understood; anything else would leave the body's
  // end unknown and let its bytes be read as the next request.
  if (transfer_encodings > 1 ||
      (transfer_encodings == 1 && !EqualsIgnoreCase(trimSpaces(transfer_encoding), "chunked"))) {
    return {400, "unsupported transfer encoding"};
  }
  if (host_count > 1) return {400, "too many Host headers"};
  if (host_count == 0 && version == 11) return {400, "missing required Host header"};
  if (!ValidHost(host)) return {400, "malformed Host header"};

  auto target = ParseTarget(message.method_string(), message.target());
  if (!target) return {400, target.error().message};

  request_.method.assign(message.method_string());
  request_.target.assign(message.target());
  request_.path = std::move(target->path);
  request_.raw_path = std::move(target->raw_path);
  request_.query = std::move(target->query);
  request_.has_query = target->has_query;
  if (!target->authority.empty()) {
    request_.host = std::move(target->authority);
  } else {
    request_.host.assign(host);
  }
  request_.version = version;
  request_.headers.Clear();
  for (const auto& field : message) request_.headers.Add(field.name_string(), field.value());
  request_.body = this;

  buffer_.consume(head_size);
  parser_->eager(true);
  continue_pending_ = expects_continue && version == 11 && !parser_->is_done();
  body_failed_ = false;
  body_malformed_ = false;
  body_error_.clear();
  return {};
}

Task<Result<size_t>> Conn::ReadSome(std::span<char> out) {
  if (body_failed_) co_return Fail(body_error_);
  if (!parser_ || parser_->is_done() || out.empty()) co_return size_t{0};
  if (continue_pending_) {
    continue_pending_ = false;
    iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (!co_await writeAll(std::span<iovec>(&iov, 1), false)) {
      body_failed_ = true;
      body_error_ = "connection closed by the client";
      co_return Fail(body_error_);
    }
  }
  auto& body = parser_->get().body();
  for (;;) {
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, kTuple);
    (void)n;
    size_t got = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec && ec != http::error::need_buffer) {
      body_failed_ = true;
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == net::error::eof || ec == net::error::connection_reset) {
        body_error_ = "unexpected EOF";
      } else if (ec.category() == boost::system::system_category()) {
        body_error_ = reasonOf(ec);
      } else {
        body_malformed_ = true;
        body_error_ = "malformed request body: " + ec.message();
      }
      if (got > 0) co_return got;
      co_return Fail(body_error_);
    }
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

Task<bool> Conn::drainBody() {
  if (auto remaining = parser_->content_length_remaining(); remaining && *remaining > kMaxDrain) {
    co_return false;
  }
  std::array<char, 8192> scratch;
  uint64_t drained = 0;
  while (!parser_->is_done()) {
    if (drained > kMaxDrain) co_return false;
    auto got = co_await ReadSome(scratch);
    if (!got) co_return false;
    drained += *got;
  }
  co_return true;
}

bool Conn::handlerAsksToClose() const {
  for (const auto& [name, value] : writer_.header().fields()) {
    if (EqualsIgnoreCase(name, "Connection") && hasToken(value, "close")) return true;
  }
  return false;
}

void Conn::serializeHead(bool close, bool keep_alive) {
  int status = writer_.status();
  head_.clear();
  head_.append("HTTP/1.1 ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  (void)ec;
  head_.append(digits, end);
  head_.push_back(' ');
  head_.append(StatusText(status));
  head_.append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : writer_.header().fields()) {
    // The connection's fate is the server's to announce.
    if (EqualsIgnoreCase(name, "Connection")) continue;
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
    appendHeaderText(head_, name);
    head_.append(": ");
    appendHeaderText(head_, value);
    head_.append("\r\n");
  }
  if (!has_date) head_.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  if (close) {
    head_.append("Connection: close\r\n");
  } else if (keep_alive) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

Task<bool> Conn::sendReply(bool head_only, bool close, bool keep_alive) {
  if (writer_.status() < 100 || writer_.status() > 999) {
    // A status that cannot be written in three digits is a handler's bug.
    writer_.Reset();
    PlainError(writer_, "500 Internal Server Error", 500);
  }
  writer_.Finish();
  int status = writer_.status();
  bool body_allowed = status >= 200 && status != 204 && status != 304;
  if (status < 200 || status == 204) writer_.header().Del("Content-Length");
  if (body_allowed && !head_only) {
    // The length sent must be that of the body sent, or the next reply on
    // the connection would be read as part of this one.
    std::string length = std::to_string(writer_.body_size());
    if (writer_.header().Get("Content-Length") != length) {
      writer_.header().Set("Content-Length", length);
    }
  }
  serializeHead(close, keep_alive);

  std::array<iovec, kMaxIov> iov;
  size_t count = 0;
  iov[count++] = iovec{head_.data(), head_.size()};
  if (body_allowed && !head_only) {
    for (const auto& piece : writer_.body()) {
      if (const auto* bytes = std::get_if<std::string>(&piece)) {
        if (count == iov.size()) {
          if (!co_await writeAll(std::span(iov.data(), count), true)) co_return false;
          count = 0;
        }
        iov[count++] = iovec{const_cast<char*>(bytes->data()), bytes->size()};
        continue;
      }
      if (count > 0 && !co_await writeAll(std::span(iov.data(), count), true)) co_return false;
      count = 0;
      if (!co_await sendFile(std::get<FileRange>(piece))) co_return false;
    }
  }
  if (count > 0 && !co_await writeAll(std::span(iov.data(), count), false)) co_return false;
  co_return true;
}

Task<bool> Conn::waitWritable() {
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
  co_return !ec;
}

Task<bool> Conn::writeAll(std::span<iovec> iov, bool more) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr message{};
    message.msg_iov = iov.data() + first;
    message.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await waitWritable()) co_return false;
        continue;
      }
      co_return false;  // the client went away
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return true;
}

Task<bool> Conn::sendFile(const FileRange& range) {
  auto offset = static_cast<off_t>(range.offset);
  uint64_t left = range.length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(socket_.native_handle(), range.file->fd(), &offset, chunk);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    // The file ended before the range did: the promised length cannot be kept.
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await waitWritable()) co_return false;
      continue;
    }
    // Files that sendfile cannot read are copied through a buffer.
    if (errno == EINVAL || errno == ENOSYS) {
      co_return co_await copyFile(range.file->fd(), offset, left);
    }
    co_return false;
  }
  co_return true;
}

Task<bool> Conn::copyFile(int fd, off_t offset, uint64_t length) {
  constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kChunk));
    ssize_t n = ::pread(fd, buffer.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    iovec iov{buffer.get(), static_cast<size_t>(n)};
    if (!co_await writeAll(std::span<iovec>(&iov, 1), false)) co_return false;
    offset += n;
    length -= static_cast<uint64_t>(n);
  }
  co_return true;
}

Task<void> Conn::closeGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  bool unread = buffer_.size() > 0 || (parser_ && !parser_->is_done()) || socket_.available(ec) > 0;
  if (unread && !ec && linger_ > 0ms) {
    net::steady_timer timer(socket_.get_executor(), linger_);
    co_await timer.async_wait(kTuple);
  }
  socket_.close(ec);
}

Task<void> serveConnection(tcp::socket socket, const Handler& handler,
                           const ServerOptions& options) {
  Conn conn(std::move(socket), handler, options);
  co_await conn.Run();
}

void reportException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "connection ended by an unknown exception\n");
  }
}

// Raises the soft limit on open descriptors to the hard one: every
// connection holds one, and reaching the limit stalls accepting.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

unsigned threadCount(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace internal {

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 == address.size()) return Fail("missing port in address");
    if (address[close + 1] != ':') {
      return Fail(address.find(']', close + 1) != std::string_view::npos
                      ? "unexpected ']' in address"
                      : "missing port in address");
    }
    out.host.assign(address.substr(1, close - 1));
    port = address.substr(close + 2);
    if (out.host.find_first_of("[]") != std::string::npos) return Fail("unexpected '[' in address");
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail("unexpected '[' or ']' in address");
    }
    out.host.assign(host);
    port = address.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return Fail("unexpected ']' in address");
  out.port.assign(port);
  return out;
}

std::string ServeBytes(std::string_view input, const Handler& handler,
                       const ServerOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair: " + SystemReason(errno));
  }
  net::io_context ioc(1);
  // The connection code needs only a stream socket, so one end of a local
  // pair stands in for an accepted TCP connection; the TCP options it sets
  // simply fail.
  tcp::socket server(ioc);
  server.assign(tcp::v4(), fds[0]);
  auto client = std::make_shared<net::local::stream_protocol::socket>(
      ioc, net::local::stream_protocol(), fds[1]);
  auto rethrow = [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };

  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        Conn conn(std::move(server), handler, options, 0ms);
        co_await conn.Run();
      },
      rethrow);
  // The client writes and reads at once, so that neither side can stall on
  // a full socket buffer.
  net::co_spawn(
      ioc,
      [client, input]() -> Task<void> {
        auto [ec, n] =
            co_await net::async_write(*client, net::buffer(input.data(), input.size()), kTuple);
        (void)n;
        error_code ignored;
        if (!ec) client->shutdown(tcp::socket::shutdown_send, ignored);
      },
      rethrow);
  std::string output;
  net::co_spawn(
      ioc,
      [client, &output]() -> Task<void> {
        char chunk[16384];
        for (;;) {
          auto [ec, n] = co_await client->async_read_some(net::buffer(chunk), kTuple);
          output.append(chunk, n);
          if (ec) co_return;
        }
      },
      rethrow);
  ioc.run();
  return output;
}

struct Server::Core {
  Core(const ServerOptions& opts, Handler h, unsigned thread_count)
      : options(opts), handler(std::move(h)), ioc(static_cast<int>(thread_count)), acceptor(ioc) {}

  // Opens, binds and listens; the error reads "listen tcp <address>: ...".
  Result<void> Listen();
  Task<void> AcceptLoop();
  void Run() { ioc.run(); }

  // Declared before the io_context, so that they outlive every connection
  // coroutine, which the io_context destroys.
  ServerOptions options;
  Handler handler;
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<Error> failure;  // written by the accept loop before it stops the io_context
  std::vector<std::thread> threads;
};

Result<void> Server::Core::Listen() {
  const std::string shown = options.address.empty() ? ":80" : options.address;
  auto fail = [&](std::string reason) { return Fail("listen tcp " + shown + ": " + reason); };

  HostPort host_port{"", "80"};
  if (!options.address.empty()) {
    auto split = SplitHostPort(options.address);
    if (!split) return fail("address " + options.address + ": " + split.error().message);
    host_port = std::move(*split);
  }

  // The port: digits, or a service name looked up in the system's table.
  uint16_t port = 0;
  const std::string& service = host_port.port;
  bool numeric = !service.empty() && std::all_of(service.begin(), service.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
  tcp::resolver resolver(ioc);
  error_code ec;
  if (service.empty()) {
    port = 0;
  } else if (numeric) {
    unsigned long value = service.size() > 5 ? 65536 : std::stoul(service);
    if (value > 65535) return fail("address " + service + ": invalid port");
    port = static_cast<uint16_t>(value);
  } else {
    auto results = resolver.resolve(tcp::v4(), "", service, tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup tcp/" + service + ": unknown port");
    port = results.begin()->endpoint().port();
  }

  std::vector<tcp::endpoint> candidates;
  if (host_port.host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 as well where the
    // system has IPv6, else IPv4 alone.
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else if (auto literal = net::ip::make_address(host_port.host, ec); !ec) {
    candidates.emplace_back(literal, port);
  } else {
    auto results = resolver.resolve(host_port.host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return fail("lookup " + host_port.host + ": " +
                  (ec ? reasonOf(ec) : std::string("no such host")));
    }
    // The first address, preferring IPv4 so that "localhost" means 127.0.0.1.
    auto v4 = std::find_if(results.begin(), results.end(),
                           [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    candidates.push_back(v4 != results.end() ? v4->endpoint() : results.begin()->endpoint());
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    bool last = i + 1 == candidates.size();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this system: fall back to the IPv4 candidate.
      if (!last && (ec == net::error::address_family_not_supported || ec.value() == EAFNOSUPPORT ||
                    ec.value() == EPROTONOSUPPORT)) {
        continue;
      }
      return fail("socket: " + reasonOf(ec));
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      if (!last && ec.value() == EADDRNOTAVAIL) continue;
      return fail("bind: " + reasonOf(ec));
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return fail("listen: " + reasonOf(ec));
    }
    return {};
  }
  return fail("no address to listen on");
}

Task<void> Server::Core::AcceptLoop() {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (!isTemporaryAcceptError(ec)) {
        failure = Error{"accept tcp " + options.address + ": " + reasonOf(ec), {}};
        ioc.stop();
        co_return;
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      std::fprintf(stderr, "accept: %s; retrying in %lldms\n", reasonOf(ec).c_str(),
                   static_cast<long long>(delay.count()));
      timer.expires_after(delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    delay = 0ms;
    net::co_spawn(executor, serveConnection(std::move(socket), handler, options), reportException);
  }
}

Server::Server(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  unsigned threads = threadCount(options.threads);
  auto core = std::make_unique<Core>(options, std::move(handler), threads);
  if (auto listened = core->Listen(); !listened) return Unexpected(listened.error());
  net::co_spawn(core->ioc, core->AcceptLoop(), reportException);
  for (unsigned i = 0; i < threads; ++i) core->threads.emplace_back([c = core.get()] { c->Run(); });
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

uint16_t Server::port() const {
  error_code ec;
  return core_->acceptor.local_endpoint(ec).port();
}

void Server::Stop() {
  if (!core_) return;
  core_->ioc.stop();
  for (auto& thread : core_->threads) {
    if (thread.joinable()) thread.join();
  }
  core_->threads.clear();
}

}  // namespace internal

Result<void> ListenAndServe(const ServerOptions& options, Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  unsigned threads = threadCount(options.threads);
  internal::Server::Core core(options, std::move(handler), threads);
  if (auto listened = core.Listen(); !listened) return listened;
  net::co_spawn(core.ioc, core.AcceptLoop(), reportException);
  // The calling thread is one of the event-loop threads.
  for (unsigned i = 1; i < threads; ++i) core.threads.emplace_back([&core] { core.Run(); });
  core.Run();
  for (auto& thread : core.threads) thread.join();
  if (core.failure) return Unexpected(*core.failure);
  return Fail("server stopped");
}

}  // namespace web
