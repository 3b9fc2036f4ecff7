#include "web/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "web/chunked.h"
#include "web/http_parse.h"
#include "web/request_head.h"
#include "web/text.h"

namespace web::internal {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Bytes asked of the socket per read of a request body.
constexpr size_t kBodyReadSize = 64 * 1024;
// A body the handler left unread is read and dropped, to keep the
// connection, only up to this size; a larger one closes the connection.
constexpr uint64_t kMaxDrain = 256 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// A body framed by Content-Length, with the bytes left of it.
struct SizedBody {
  uint64_t left;
};

// What one request in flight needs: the head's parser, the request and the
// reply. A connection takes one from its thread's pool when a head arrives
// and gives it back when the reply is sent, so that an idle keep-alive
// connection holds none of it, and the next request of any connection on the
// thread reuses its buffers.
struct Exchange {
  // The full parser, for a head that is not of the plainest form. Empty
  // for a plain head, which has no body.
  std::optional<http::request_parser<http::buffer_body>> parser;
  // How the body is read when the full parser read the head: the framing
  // of a chunked body is read here rather than by the parser, which would
  // read a quoted chunk extension on across line breaks, through the bytes
  // of any request behind it; a body framed by Content-Length is read here
  // too, straight into the reader's buffer, where the parser would pass
  // every byte through the connection's buffer first. Neither: the parser
  // knows there is no body.
  std::variant<std::monostate, ChunkedDecoder, SizedBody> framing;
  // The head read in place, or the full parser's fields as views. The views
  // are cleared once the request is built from them, since the bytes they
  // point into are handed back or overwritten from then on; the version
  // and keep_alive stay for the reply.
  SimpleHead head;
  Request request;
  ResponseWriter writer;

  bool BodyDone() const {
    if (!parser) return true;
    if (auto* chunked = std::get_if<ChunkedDecoder>(&framing)) return chunked->done();
    if (auto* sized = std::get_if<SizedBody>(&framing)) return sized->left == 0;
    return parser->is_done();
  }
};

namespace {

// Exchanges kept for reuse per thread; more are freed when given back.
constexpr size_t kPooledExchanges = 256;
// An exchange whose buffers grew past this (a long target, many fields) is
// freed rather than kept.
constexpr size_t kPooledExchangeBytes = 16 * 1024;

std::vector<std::unique_ptr<Exchange>>& exchangePool() {
  thread_local std::vector<std::unique_ptr<Exchange>> pool;
  return pool;
}

// An exchange as new: a pooled one was emptied when it was given back.
std::unique_ptr<Exchange> takeExchange() {
  auto& pool = exchangePool();
  if (pool.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> ex = std::move(pool.back());
  pool.pop_back();
  return ex;
}

// Empties `ex` of the last request, so that nothing of it (above all no
// open file of the body) outlives the request, and keeps it for reuse.
void giveBackExchange(std::unique_ptr<Exchange> ex) {
  ex->parser.reset();
  ex->framing = std::monostate();
  ex->head.fields.clear();
  ex->writer.Reset();
  ex->request.headers.Clear();
  ex->request.body = nullptr;
  const Request& r = ex->request;
  size_t bytes = r.method.capacity() + r.target.capacity() + r.path.capacity() +
                 r.raw_path.capacity() + r.query.capacity() + r.host.capacity() +
                 r.headers.capacity_bytes() + ex->writer.header().capacity_bytes() +
                 ex->head.fields.capacity() * sizeof(ex->head.fields[0]);
  auto& pool = exchangePool();
  if (bytes <= kPooledExchangeBytes && pool.size() < kPooledExchanges)
    pool.push_back(std::move(ex));
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::span<char> HeadScratch() {
  thread_local std::array<char, kHeadReadSize> scratch;
  return scratch;
}

Task<bool> Conn::ServeOne() {
  // Read the request's head.
  size_t head_size = 0;
  Head head = co_await readHead(head_size);
  if (head == Head::kClosed) co_return false;
  if (head == Head::kIdle) co_return true;
  ex_ = takeExchange();
  Rejection rejection = head == Head::kTooLarge ? Rejection{431, ""} : parseHead(head_size);
  // Before anything can suspend: other connections of this thread reuse
  // the scratch. A refused head stays unread, as when it is read in place.
  if (!scratch_data_.empty()) keepScratch(rejection.status == 0 ? head_size : 0);

  // Handle it, or refuse it.
  ReplyFraming framing;
  if (rejection.status != 0) {
    framing = refuse(rejection);
  } else {
    co_await workers_.handler(ex_->writer, ex_->request);
    framing.close = mustClose();
    if (!framing.close && !ex_->BodyDone()) framing.close = !(co_await drainBody());
    framing.keep_alive = !framing.close && ex_->request.version == 10;
    framing.head_only = ex_->request.method == "HEAD";
  }

  // Write the reply.
  ex_->writer.Finish(framing.head_only);
  if (!co_await SendReply(socket(), ex_->writer, framing)) co_return false;
  if (framing.close) {
    co_await closeGracefully();
    co_return false;
  }
  // Nothing of the request or reply is kept while the connection waits
  // for the next request.
  giveBackExchange(std::move(ex_));
  co_return true;
}

Conn::Conn(Workers& workers) : workers_(workers) {}

Conn::~Conn() = default;

void Conn::dropExchange() { giveBackExchange(std::move(ex_)); }

Task<Conn::Head> Conn::readHeadAtOnce(size_t& head_size) {
  for (;;) {
    std::span<char> scratch = HeadScratch();
    // The first bytes may have been read while the connection was parked.
    ssize_t n = static_cast<ssize_t>(std::exchange(arrived_, 0));
    if (n == 0) {
      do {
        n = ::recv(socket().native_handle(), scratch.data(), scratch.size(), 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return Head::kIdle;
    if (n <= 0) co_return Head::kClosed;
    std::string_view data(scratch.data(), static_cast<size_t>(n));
    data.remove_prefix(EmptyLinesAt(data));
    if (data.empty()) continue;
    size_t end = FindHeadEnd(data);
    if (end == std::string_view::npos) {
      // Only part of a head: the rest is awaited in the connection's buffer.
      auto space = buffer_.prepare(data.size());
      std::memcpy(space.data(), data.data(), data.size());
      buffer_.commit(data.size());
      co_return co_await readHead(head_size);
    }
    scratch_data_ = data;
    head_ = data.substr(0, end);
    head_size = end;
    co_return end > workers_.options.max_header_bytes ? Head::kTooLarge : Head::kReady;
  }
}

void Conn::keepScratch(size_t from) {
  std::string_view rest = scratch_data_.substr(from);
  if (!rest.empty()) {
    auto space = buffer_.prepare(rest.size());
    std::memcpy(space.data(), rest.data(), rest.size());
    buffer_.commit(rest.size());
  }
  scratch_data_ = {};
  head_ = {};
}

Task<Conn::Head> Conn::readHead(size_t& head_size) {
  if (buffer_.size() == 0) co_return co_await readHeadAtOnce(head_size);
  size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (scanned == 0) {
      size_t skip = EmptyLinesAt(data);
      buffer_.consume(skip);
      data.remove_prefix(skip);
      // Nothing but empty lines: wait for the request as an idle connection.
      if (data.empty()) co_return co_await readHeadAtOnce(head_size);
    }
    size_t end = FindHeadEnd(data, scanned);
    if (end != std::string_view::npos) {
      if (end > workers_.options.max_header_bytes) co_return Head::kTooLarge;
      head_ = data.substr(0, end);
      head_size = end;
      co_return Head::kReady;
    }
    if (data.size() > workers_.options.max_header_bytes) co_return Head::kTooLarge;
    // The terminator is at most three bytes long and may straddle two reads.
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    // Read at once: the socket is known to be readable, or the wait below
    // runs first. Reading in place, not through the event loop, saves it a
    // round trip for every request.
    auto space = buffer_.prepare(kHeadReadSize);
    ssize_t n = ::recv(socket().native_handle(), space.data(), space.size(), 0);
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return Head::kClosed;
      continue;
    }
    co_return Head::kClosed;  // gone before a whole head arrived: nothing to answer
  }
}

Rejection Conn::parseHead(size_t head_size) {
  Rejection rejection = buildRequest(head_size);
  // The request holds copies of all it needs. The head's bytes are handed
  // back to the thread's scratch or consumed from the buffer, where the
  // next bytes overwrite them, so no view of them may stay.
  ex_->head.method = {};
  ex_->head.target = {};
  ex_->head.fields.clear();
  head_ = {};
  return rejection;
}

Rejection Conn::buildRequest(size_t head_size) {
  std::string_view head = head_;
  SimpleHead& parsed = ex_->head;
  // A head of the plainest form needs neither the checks nor the parser below.
  if (ParseSimpleHead(head, parsed)) {
    ex_->parser.reset();
  } else {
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
        IsDigit(version_text[5]) && version_text[6] == '.' && IsDigit(version_text[7]) &&
        version_text != "HTTP/1.0" && version_text != "HTTP/1.1") {
      return {505, ""};
    }

    ex_->parser.emplace();
    // The head's size was checked while it was read; the body has no limit.
    ex_->parser->header_limit(std::numeric_limits<std::uint32_t>::max());
    ex_->parser->body_limit(boost::none);
    ex_->parser->eager(false);
    error_code ec;
    size_t used = 0;
    try {
      used = ex_->parser->put(net::const_buffer(head.data(), head.size()), ec);
    } catch (const std::length_error&) {
      // The field store holds at most 64 KiB in one field name or value.
      return {431, ""};
    }
    if (ec || !ex_->parser->is_header_done() || used != head_size) {
      return {400, ec && ec != http::error::need_more ? ec.message() : "malformed request head"};
    }
    const auto& message = ex_->parser->get();
    parsed.method = message.method_string();
    parsed.target = message.target();
    parsed.version = static_cast<int>(message.version());
    parsed.keep_alive = message.keep_alive();
    parsed.fields.clear();
    for (const auto& field : message)
      parsed.fields.emplace_back(field.name_string(), field.value());
  }
  const int version = parsed.version;
  if (version != 10 && version != 11) return {505, ""};

  int host_count = 0;
  std::string_view host;
  int transfer_encodings = 0;
  std::string_view transfer_encoding;
  bool expects_continue = false;
  for (const auto& [name, value] : parsed.fields) {
    if (EqualsIgnoreCase(name, "Host")) {
      ++host_count;
      host = value;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++transfer_encodings;
      transfer_encoding = value;
    } else if (EqualsIgnoreCase(name, "Expect")) {
      expects_continue = expects_continue || EqualsIgnoreCase(value, "100-continue");
    }
  }
  // Only chunked framing is understood; anything else would leave the body's
  // end unknown and let its bytes be read as the next request.
  // HTTP/1.0 has no transfer codings: a peer of that version frames the
  // message otherwise, so such a request's framing cannot be trusted.
  if (transfer_encodings > 1 || (transfer_encodings == 1 && version == 10) ||
      (transfer_encodings == 1 && !EqualsIgnoreCase(TrimBlanks(transfer_encoding), "chunked"))) {
    return {400, "unsupported transfer encoding"};
  }
  if (host_count > 1) return {400, "too many Host headers"};
  if (host_count == 0 && version == 11) return {400, "missing required Host header"};
  if (!ValidHost(host)) return {400, "malformed Host header"};

  auto target = ParseTarget(parsed.method, parsed.target);
  if (!target) return {400, target.error().message};

  ex_->request.method.assign(parsed.method);
  ex_->request.target.assign(parsed.target);
  ex_->request.path = std::move(target->path);
  ex_->request.raw_path = std::move(target->raw_path);
  ex_->request.query = std::move(target->query);
  ex_->request.has_query = target->has_query;
  if (!target->authority.empty()) {
    ex_->request.host = std::move(target->authority);
  } else {
    ex_->request.host.assign(host);
  }
  ex_->request.version = version;
  for (const auto& [name, value] : parsed.fields) ex_->request.headers.Add(name, value);
  ex_->request.body = this;

  if (scratch_data_.empty()) buffer_.consume(head_size);
  if (ex_->parser) {
    ex_->parser->eager(true);
    if (ex_->parser->chunked()) {
      ex_->framing.emplace<ChunkedDecoder>(workers_.options.max_header_bytes);
    } else if (auto length = ex_->parser->content_length()) {
      ex_->framing = SizedBody{*length};
    }
  }
  continue_pending_ = expects_continue && version == 11 && !ex_->BodyDone();
  body_failed_ = false;
  body_malformed_ = false;
  body_error_.clear();
  return {};
}

ReplyFraming Conn::refuse(const Rejection& rejection) {
  std::string message = std::to_string(rejection.status);
  message.append(" ").append(StatusText(rejection.status));
  if (!rejection.reason.empty()) message.append(": ").append(rejection.reason);
  PlainError(ex_->writer, message, rejection.status);
  // A client that sent HEAD reads no body after the head, whatever the
  // status; the refused head is still at the front of the buffer.
  std::string_view refused(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  return {.head_only = refused.starts_with("HEAD "), .close = true};
}

// The request is the connection's last when the client asks so, its body
// could not be read, the handler asks so, or a stop has begun while it was
// in flight.
bool Conn::mustClose() const {
  return !ex_->head.keep_alive || body_failed_ || handlerAsksToClose() || workers_.stopping();
}

bool Conn::handlerAsksToClose() const {
  for (const auto& [name, value] : ex_->writer.header().fields()) {
    if (EqualsIgnoreCase(name, "Connection") && hasToken(value, "close")) return true;
  }
  return false;
}

Task<Result<size_t>> Conn::ReadSome(std::span<char> out) {
  if (body_failed_) co_return Fail(body_error_);
  if (!ex_ || ex_->BodyDone() || out.empty()) co_return size_t{0};
  if (continue_pending_) {
    continue_pending_ = false;
    iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (!co_await WriteAll(socket(), std::span<iovec>(&iov, 1), false)) {
      body_failed_ = true;
      body_error_ = "connection closed by the client";
      co_return Fail(body_error_);
    }
  }
  if (std::holds_alternative<ChunkedDecoder>(ex_->framing)) co_return co_await readChunked(out);
  uint64_t& left = std::get<SizedBody>(ex_->framing).left;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left));
  // Bytes that came in with the head are handed over first.
  size_t n = std::min(want, buffer_.size());
  if (n > 0) {
    std::memcpy(out.data(), buffer_.data().data(), n);
    buffer_.consume(n);
  } else {
    Result<size_t> got = co_await receive(out.first(want));
    if (!got) co_return got;
    n = *got;
  }
  left -= n;
  co_return n;
}

Task<Result<size_t>> Conn::receive(std::span<char> out) {
  for (;;) {
    ssize_t n = ::recv(socket().native_handle(), out.data(), out.size(), 0);
    if (n > 0) co_return static_cast<size_t>(n);
    error_code ec;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::tie(ec) = co_await socket().async_wait(tcp::socket::wait_read, kTuple);
        if (!ec) continue;
      } else {
        ec = error_code(errno, boost::system::system_category());
      }
    }
    body_failed_ = true;
    body_error_ = n == 0 || ec == net::error::connection_reset ? "unexpected EOF" : ReasonOf(ec);
    co_return Fail(body_error_);
  }
}

Task<Result<size_t>> Conn::readChunked(std::span<char> out) {
  ChunkedDecoder& chunked = std::get<ChunkedDecoder>(ex_->framing);
  for (;;) {
    auto taken = chunked.TakeFraming(
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    if (!taken) {
      body_failed_ = true;
      body_malformed_ = true;
      body_error_ = "malformed request body: " + taken.error().message;
      co_return Fail(body_error_);
    }
    buffer_.consume(*taken);
    if (chunked.done()) co_return size_t{0};
    if (chunked.data_left() > 0 && buffer_.size() > 0) {
      size_t n = std::min(out.size(), buffer_.size());
      n = static_cast<size_t>(std::min<uint64_t>(n, chunked.data_left()));
      std::memcpy(out.data(), buffer_.data().data(), n);
      buffer_.consume(n);
      chunked.TakeData(n);
      co_return n;
    }
    if (chunked.data_left() > 0) {
      // Data is due and none is buffered: it goes straight to the reader.
      size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), chunked.data_left()));
      Result<size_t> got = co_await receive(out.first(want));
      if (got) chunked.TakeData(*got);
      co_return got;
    }
    // The rest of a line has yet to arrive.
    auto space = buffer_.prepare(kBodyReadSize);
    Result<size_t> got =
        co_await receive(std::span<char>(static_cast<char*>(space.data()), space.size()));
    if (!got) co_return got;
    buffer_.commit(*got);
  }
}

// Reads and drops what the handler left of the body, to keep the
// connection for the next request; false when it cannot be kept.
Task<bool> Conn::drainBody() {
  // A client waiting for "100 Continue" may or may not send its body now,
  // so the connection cannot be reused.
  if (continue_pending_) co_return false;
  if (auto* sized = std::get_if<SizedBody>(&ex_->framing); sized && sized->left > kMaxDrain) {
    co_return false;
  }
  std::array<char, 8192> scratch;
  uint64_t drained = 0;
  while (!ex_->BodyDone()) {
    if (drained > kMaxDrain) co_return false;
    auto got = co_await ReadSome(scratch);
    if (!got) {
      if (body_malformed_) {
        // The handler answered without seeing that the body was broken.
        ex_->writer.Reset();
        PlainError(ex_->writer, "400 Bad Request: " + body_error_, 400);
      }
      co_return false;
    }
    drained += *got;
  }
  co_return true;
}

Task<void> Conn::closeGracefully() {
  error_code ec;
  socket().shutdown(tcp::socket::shutdown_send, ec);
  bool unread = buffer_.size() > 0 || (ex_ && !ex_->BodyDone()) || socket().available(ec) > 0;
  // Nothing of the request is kept while the connection lingers.
  ex_.reset();
  if (unread && !ec && workers_.linger > 0ms) {
    net::steady_timer timer(socket().get_executor(), workers_.linger);
    co_await timer.async_wait(kTuple);
  }
  socket().close(ec);
}

}  // namespace web::internal
