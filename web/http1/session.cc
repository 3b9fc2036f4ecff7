#include "web/http1/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "web/event/limits.h"
#include "web/http1/chunked.h"
#include "web/http1/request_head.h"

namespace web::internal {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Where request heads are read, one per event-loop thread: a head that
// arrives whole in one read is parsed there before the worker suspends, so
// a connection needs no buffer of its own for it. Lent out under a
// ScratchLoan from the read until keepScratch.
std::span<char> headScratch() {
  thread_local std::array<char, kHeadReadSize> scratch;
  return scratch;
}

}  // namespace

// A body framed by Content-Length, with the bytes left of it.
struct SizedBody {
  uint64_t left;
};

// What one request in flight needs: a copy of its head, which the
// request's fields view, the request, how its body is framed, and the reply. A connection takes
// one from its thread's pool when a head arrives and gives it back when the
// reply is sent, so that an idle keep-alive connection holds none of it,
// and the next request of any connection on the thread reuses its buffers.
struct Exchange {
  // The size of the longest head this exchange has held: what its strings
  // and lists grew to.
  size_t head_bytes = 0;
  std::string head;
  HeadFacts facts;
  // The framing of the body, read here as its bytes arrive: a chunked
  // body's lines by the decoder, a sized body by the count of bytes left.
  std::variant<std::monostate, ChunkedDecoder, SizedBody> framing;
  Request request;
  ResponseWriter writer;

  bool BodyDone() const {
    if (auto* chunked = std::get_if<ChunkedDecoder>(&framing)) return chunked->done();
    if (auto* sized = std::get_if<SizedBody>(&framing)) return sized->left == 0;
    return true;
  }
};

namespace {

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
  ex->framing = std::monostate();
  ex->head.clear();
  ex->writer.Reset();
  ex->writer.ClearNote();
  ex->request.headers.Clear();
  ex->request.body = nullptr;
  auto& pool = exchangePool();
  if (ex->head_bytes <= kPooledExchangeHead && pool.size() < kPooledExchanges) {
    pool.push_back(std::move(ex));
  }
}

}  // namespace

Session::Session(Loop& loop) : loop_(loop) {}

Session::~Session() = default;

void Session::Take(std::unique_ptr<Connection> conn, const SessionConfig& config) {
  conn_ = std::move(conn);
  config_ = &config;
  continue_pending_ = false;
  body_failed_ = false;
  body_error_.clear();
  unread_ = {};
}

std::unique_ptr<Connection> Session::Release(bool open) {
  // A reply that failed to send leaves its request behind.
  if (ex_) dropExchange();
  buffer_.clear();
  if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
  head_ = {};
  scratch_data_ = {};
  scratch_loan_.reset();
  std::unique_ptr<Connection> conn = std::move(conn_);
  loop_.ReleaseHead(*conn);
  if (!open || conn->cut != Cut::kNone) conn.reset();
  return conn;
}

Task<bool> Session::ServeOne() {
  // Read the request's head.
  size_t head_size = 0;
  // Nearly always the head arrived whole and is read at once, with no
  // coroutine of its own; only a head that is still coming is waited for.
  Head head = Head::kIdle;
  bool read = false;
  if (buffer_.size() == 0) {
    head = readArrivedHead(head_size);
    read = buffer_.size() == 0 || head != Head::kIdle;
  }
  if (!read) head = co_await readHead(head_size);
  if (head == Head::kClosed) co_return false;
  if (head == Head::kIdle) co_return true;
  conn_->served = true;
  ex_ = takeExchange();
  // Only a server that is told of its exchanges times them; the notes are
  // copied only for one that wants the details.
  const bool observed = config_->on_exchange != nullptr;
  const bool detailed = observed && config_->exchange_details;
  ex_->writer.WantNotes(detailed);
  std::chrono::steady_clock::time_point began{};
  const uint64_t sent_before = conn_->sent_bytes;
  if (observed) began = std::chrono::steady_clock::now();
  Rejection rejection;
  if (head == Head::kTooLarge) {
    rejection = {431, ""};
  } else if (head == Head::kTimedOut) {
    rejection = {408, ""};
  } else {
    rejection = parseHead(head_size);
  }
  // The one place where the head scratch is let go of: everything taken
  // from it is a copy from here on, before anything can suspend, since the
  // other connections of this thread reuse it. A refused head stays unread,
  // as when it is read in the connection's buffer.
  if (!scratch_data_.empty()) keepScratch(rejection.status == 0 ? head_size : 0);

  // Handle it, or refuse it.
  ReplyFraming framing;
  if (rejection.status != 0) {
    refuse(rejection, framing);
  } else {
    co_await config_->handler(ex_->writer, ex_->request);
    // The reply goes out at once, also when the handler left the body
    // unread: the connection's fate is decided before its head is written.
    framing.close = mustClose() || (!ex_->BodyDone() && !keepWithUnread());
    framing.keep_alive = !framing.close && ex_->request.version == 10;
    framing.head_only = isHead(/*parsed=*/true);
  }
  // Whatever of the request is left unread when the connection closes is
  // read and dropped until the client closes its side.
  if (framing.close && !unread_.active() && (!ex_->BodyDone() || buffer_.size() > 0)) {
    unread_.DropToEnd(kMaxDrain);
  }
  if (unread_.active()) framing.unread = &unread_;

  // Write the reply.
  ex_->writer.Finish(framing.head_only);
  std::string unsent;
  const ReplyStart start = StartReply(*conn_, ex_->writer, framing, unsent);
  bool sent = start == ReplyStart::kSent;
  if (start == ReplyStart::kStarted) {
    sent = co_await FinishReply(*conn_, ex_->writer, framing, std::move(unsent));
  }
  if (observed) tellExchange(rejection.status != 0, sent, began, sent_before);
  if (!sent) co_return false;
  if (framing.close) {
    co_await closeGracefully();
    co_return false;
  }
  // Nothing of the request or reply is kept while the connection waits
  // for the rest of a small sized body, dropped before the next request,
  // or for the next request.
  giveBackExchange(std::move(ex_));
  if (!unread_.active()) co_return true;
  co_return co_await dropUnread();
}

void Session::dropExchange() { giveBackExchange(std::move(ex_)); }

void Session::tellExchange(bool refused, bool sent, std::chrono::steady_clock::time_point began,
                           uint64_t sent_before) {
  const std::chrono::nanoseconds duration = std::chrono::steady_clock::now() - began;
  const Request& r = ex_->request;
  const ResponseWriter& w = ex_->writer;
  ExchangeRecord record{
      .peer = conn_->peer ? std::string_view(*conn_->peer) : std::string_view("-"),
      .method = refused ? std::string_view() : std::string_view(r.method),
      .target = refused ? std::string_view() : std::string_view(r.target),
      .host = refused ? std::string_view() : std::string_view(r.host),
      .version = refused ? 0 : r.version,
      .status = w.status(),
      .bytes_sent = conn_->sent_bytes - sent_before,
      .duration = duration,
      .kind = w.kind(),
      .note = w.note(),
      .complete = sent,
      .request_headers = refused ? nullptr : &r.headers,
  };
  config_->on_exchange(record);
}

// A request head is read in one of two places. Nearly always it arrives
// whole in one read, and is read into the thread's head scratch and parsed
// there (readArrivedHead). Otherwise what came of it goes into the
// connection's buffer, which the rest joins as it arrives, here, under the
// head's time limit and charged to the loop's budget for unfinished heads;
// pipelined requests begin there.
Task<Session::Head> Session::readHead(size_t& head_size) {
  size_t scanned = 0;
  // Entered at the first wait and kept to the end: the limit is on the whole head.
  std::optional<WaitScope> waiting;
  for (;;) {
    Head found = findHead(head_size, scanned);
    if (found != Head::kIdle) co_return endHead(found);
    if (buffer_.size() == 0) co_return endHead(Head::kIdle);  // nothing but empty lines
    // Room for the next bytes, charged to the budget before it is made.
    if (!loop_.ChargeHead(*conn_, nextHeadCapacity())) co_return endHead(Head::kTooLarge);
    auto space = buffer_.prepare(kHeadReadSize);
    const IoOutcome got = ReceiveNow(socket(), space.data(), space.size());
    if (got.kind == IoOutcome::kDone) {
      buffer_.commit(got.bytes);
      continue;
    }
    // Gone before a whole head arrived: nothing to answer.
    if (got.kind != IoOutcome::kWouldBlock || loop_.stopping()) co_return endHead(Head::kClosed);
    // A wait for readability, not a read into the buffer, so that a head
    // let go meanwhile has its buffer freed at once.
    if (!waiting) waiting.emplace(*conn_, Wait::kHead, this);
    auto [ec] = co_await Suspend(socket().async_wait(tcp::socket::wait_read, kTuple));
    if (conn_->cut == Cut::kTimedOut) co_return endHead(Head::kTimedOut);
    if (ec || conn_->cut != Cut::kNone) co_return endHead(Head::kClosed);
  }
}

size_t Session::nextHeadCapacity() const {
  const size_t size = buffer_.size();
  if (buffer_.capacity() - size >= kHeadReadSize) return buffer_.capacity();
  // As the buffer grows: to twice its contents, or by the read.
  return std::max(2 * size, size + kHeadReadSize);
}

// Reads what has arrived of a request head into the thread's scratch.
// kReady or kTooLarge with the head found there; kIdle with nothing (yet),
// nothing but empty lines, or part of a head, which is then in buffer_.
Session::Head Session::readArrivedHead(size_t& head_size) {
  std::span<char> scratch = headScratch();
  const IoOutcome got = ReceiveNow(socket(), scratch.data(), scratch.size());
  if (got.kind != IoOutcome::kDone) {
    return got.kind == IoOutcome::kWouldBlock ? Head::kIdle : Head::kClosed;
  }
  std::string_view data(scratch.data(), got.bytes);
  data.remove_prefix(EmptyLinesAt(data));
  size_t end = FindHeadEnd(data);
  if (end == std::string_view::npos) {
    // Nothing but empty lines: the connection waits for a request as before.
    if (data.empty()) return Head::kIdle;
    // Only part of a head: the rest is awaited in the connection's buffer.
    auto space = buffer_.prepare(data.size());
    std::memcpy(space.data(), data.data(), data.size());
    buffer_.commit(data.size());
    return Head::kIdle;
  }
  scratch_data_ = data;
  scratch_loan_.emplace();
  head_ = data.substr(0, end);
  head_size = end;
  return end > config_->max_header_bytes ? Head::kTooLarge : Head::kReady;
}

// Looks for the end of the head in buffer_, past the `scanned` bytes known
// to hold none; kIdle when it has not arrived.
Session::Head Session::findHead(size_t& head_size, size_t& scanned) {
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (scanned == 0) {
    size_t skip = EmptyLinesAt(data);
    buffer_.consume(skip);
    data.remove_prefix(skip);
  }
  size_t end = FindHeadEnd(data, scanned);
  const size_t max = config_->max_header_bytes;
  if (end != std::string_view::npos) {
    if (end > max) return Head::kTooLarge;
    head_ = data.substr(0, end);
    head_size = end;
    return Head::kReady;
  }
  if (data.size() > max) return Head::kTooLarge;
  // The terminator is at most three bytes long and may straddle two reads.
  scanned = data.size() >= 3 ? data.size() - 3 : 0;
  return Head::kIdle;
}

// The head is whole, refused or given up: it is charged no more.
Session::Head Session::endHead(Head head) {
  loop_.ReleaseHead(*conn_);
  return head;
}

void Session::keepScratch(size_t from) {
  std::string_view rest = scratch_data_.substr(from);
  if (!rest.empty()) {
    auto space = buffer_.prepare(rest.size());
    std::memcpy(space.data(), rest.data(), rest.size());
    buffer_.commit(rest.size());
  }
  scratch_data_ = {};
  scratch_loan_.reset();
  head_ = {};
}

Rejection Session::parseHead(size_t head_size) {
  ex_->head_bytes = head_size;
  // Copied once, into the exchange's own string, which is kept from
  // request to request: the request views it until its reply is sent.
  ex_->head.assign(head_);
  head_ = {};
  Rejection rejection = CheckRequestHead(ex_->head, ex_->request, ex_->facts);
  if (rejection.status != 0) return rejection;
  // The request holds or views copies of all it needs; a head read in the
  // buffer is consumed from it, a head in the scratch left behind by
  // keepScratch.
  if (scratch_data_.empty()) buffer_.consume(head_size);
  ex_->request.body = this;
  const HeadFacts& facts = ex_->facts;
  if (facts.body == HeadFacts::Body::kChunked) {
    ex_->framing.emplace<ChunkedDecoder>();
  } else if (facts.body == HeadFacts::Body::kSized) {
    ex_->framing = SizedBody{facts.length};
  }
  continue_pending_ = facts.expects_continue;
  body_failed_ = false;
  body_error_.clear();
  return {};
}

void Session::refuse(const Rejection& rejection, ReplyFraming& framing) {
  std::string message = std::to_string(rejection.status);
  message.append(" ").append(StatusText(rejection.status));
  if (!rejection.reason.empty()) message.append(": ").append(rejection.reason);
  PlainError(ex_->writer, message, rejection.status);
  // The reason goes to the access log as well as in the body.
  ex_->writer.SetNote(ReplyKind::kRefused, rejection.reason);
  framing = {.head_only = isHead(/*parsed=*/false), .close = true};
}

bool Session::isHead(bool parsed) const {
  // A client that sent HEAD reads no body after the head, whatever the
  // status. A refused head was not parsed: it is judged by its method as
  // sent, still at the front of the buffer.
  std::string_view method = ex_->request.method;
  if (!parsed) {
    method = std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    method = method.substr(0, method.find(' '));
  }
  return method == "HEAD";
}

// The request is the connection's last when the client asks so, its body
// could not be read, the handler asks so, or a stop has begun while it was
// in flight.
bool Session::mustClose() const {
  return !ex_->facts.keep_alive || body_failed_ || handlerAsksToClose() || loop_.stopping();
}

bool Session::handlerAsksToClose() const { return ex_->writer.AsksToClose(); }

Task<Result<size_t>> Session::ReadSome(std::span<char> out) {
  if (body_failed_) co_return Fail(body_error_);
  if (!ex_ || ex_->BodyDone() || out.empty()) co_return size_t{0};
  if (continue_pending_) {
    continue_pending_ = false;
    iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (!co_await WriteAll(*conn_, std::span<iovec>(&iov, 1), false)) {
      co_return failBody("connection closed by the client");
    }
  }
  if (std::holds_alternative<ChunkedDecoder>(ex_->framing)) {
    Result<size_t> got = co_await readChunked(out);
    // A line is charged only while it waits.
    loop_.ReleaseHead(*conn_);
    co_return got;
  }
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

Result<size_t> Session::failBody(std::string reason) {
  body_failed_ = true;
  body_error_ = std::move(reason);
  return Fail(body_error_);
}

Task<Result<size_t>> Session::receive(std::span<char> out) {
  const IoOutcome now = ReceiveNow(socket(), out.data(), out.size());
  if (now.kind == IoOutcome::kDone) co_return now.bytes;
  error_code ec;
  bool gone = now.kind == IoOutcome::kEnd;
  if (now.kind == IoOutcome::kWouldBlock) {
    WaitScope waiting(*conn_, Wait::kBody);
    auto [waited, got] =
        co_await Suspend(socket().async_receive(net::buffer(out.data(), out.size()), kTuple));
    if (conn_->cut == Cut::kTimedOut) co_return failBody("request body timed out");
    if (!waited && got > 0) co_return got;
    ec = waited;
    gone = ec == net::error::eof || ec == net::error::connection_reset;
  } else if (now.kind == IoOutcome::kFailed) {
    ec = error_code(now.error, boost::system::system_category());
    gone = now.error == ECONNRESET;
  }
  co_return failBody(gone ? "unexpected EOF" : ReasonOf(ec));
}

Task<Result<size_t>> Session::receiveLine() {
  if (!loop_.ChargeHead(*conn_, nextHeadCapacity())) {
    co_return failBody("malformed request body: chunk line too long");
  }
  auto space = buffer_.prepare(kHeadReadSize);
  for (;;) {
    const IoOutcome got = ReceiveNow(socket(), space.data(), space.size());
    if (got.kind == IoOutcome::kDone) {
      buffer_.commit(got.bytes);
      co_return got.bytes;
    }
    if (got.kind == IoOutcome::kEnd) co_return failBody("unexpected EOF");
    if (got.kind == IoOutcome::kFailed) {
      co_return failBody(got.error == ECONNRESET ? "unexpected EOF" : SystemReason(got.error));
    }
    // A wait for readability, not a read into the buffer, so that a line
    // let go meanwhile has its buffer freed at once.
    WaitScope waiting(*conn_, Wait::kBodyLine, this);
    auto [ec] = co_await Suspend(socket().async_wait(tcp::socket::wait_read, kTuple));
    if (conn_->cut == Cut::kTimedOut) co_return failBody("request body timed out");
    if (ec || conn_->cut != Cut::kNone) co_return failBody("unexpected EOF");
  }
}

Task<Result<size_t>> Session::readChunked(std::span<char> out) {
  ChunkedDecoder& chunked = std::get<ChunkedDecoder>(ex_->framing);
  for (;;) {
    auto taken = chunked.TakeFraming(
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    if (!taken) co_return failBody("malformed request body: " + taken.error().message);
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
    Result<size_t> got = co_await receiveLine();
    if (!got) co_return got;
  }
}

bool Session::keepWithUnread() {
  if (ex_->BodyDone()) return true;
  // A client waiting for "100 Continue" may or may not send its body now:
  // the connection closes.
  if (continue_pending_ || body_failed_) return false;
  if (auto* chunked = std::get_if<ChunkedDecoder>(&ex_->framing)) {
    // A small chunked body may have come whole with the head: it is read
    // through there. One whose end has yet to come closes the connection,
    // since nothing bounds what it still holds.
    for (;;) {
      auto taken = chunked->TakeFraming(
          std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
      if (!taken) return false;
      buffer_.consume(*taken);
      if (chunked->done()) return true;
      const size_t data =
          static_cast<size_t>(std::min<uint64_t>(chunked->data_left(), buffer_.size()));
      if (data == 0) return false;
      buffer_.consume(data);
      chunked->TakeData(data);
    }
  }
  auto* sized = std::get_if<SizedBody>(&ex_->framing);
  if (sized == nullptr) return false;
  // Bytes that came in with the head go first.
  const auto buffered = static_cast<size_t>(std::min<uint64_t>(sized->left, buffer_.size()));
  buffer_.consume(buffered);
  const uint64_t rest = sized->left - buffered;
  if (rest > kMaxDrain) {
    sized->left = rest;
    return false;
  }
  // From here on the rest is the connection's to drop, not the request's.
  sized->left = 0;
  unread_.DropSized(rest);
  return true;
}

Task<bool> Session::dropUnread() { return DropRest(*conn_, unread_); }

Task<void> Session::closeGracefully() {
  // Nothing of the request is kept while the connection closes.
  dropExchange();
  unread_.Count(buffer_.size());
  const bool buffered = buffer_.size() > 0;
  buffer_.clear();
  co_await CloseGracefully(*conn_, unread_, buffered);
}

Task<bool> DropRest(Connection& conn, UnreadBody& rest) {
  bool dropped = !rest.failed();
  // Entered at the first wait and kept to the end: the limit is on the whole drop.
  std::optional<WaitScope> waiting;
  while (dropped && rest.active()) {
    if (rest.DropArrived(conn.socket) != UnreadBody::Step::kMore) {
      dropped = !rest.failed();
      break;
    }
    if (!waiting) waiting.emplace(conn, Wait::kDrain);
    auto [ec] = co_await Suspend(conn.socket.async_wait(tcp::socket::wait_read, kTuple));
    dropped = !ec && conn.cut == Cut::kNone;
  }
  co_return dropped;
}

Task<void> CloseGracefully(Connection& conn, UnreadBody& rest, bool unread) {
  error_code ec;
  if (rest.failed()) {
    // The client sent more than is read for it, or is gone.
    conn.socket.close(ec);
    co_return;
  }
  unread = unread || rest.active() || conn.socket.available(ec) > 0;
  if (unread || conn.loop.stopping()) {
    // The sending side is shut first, and what the client still sends is
    // read and dropped until it closes its own, kMaxDrain bytes and the
    // drain's time limit at most. Closing with unread input sends a reset,
    // which can destroy the reply before the client has read it; and in a
    // stop the process is about to end, and its kernel would then drop
    // what the client has not read yet (as when a container's network goes
    // with the process).
    if (!rest.active()) rest.DropToEnd(kMaxDrain);
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) co_await DropRest(conn, rest);
  }
  conn.socket.close(ec);
}

}  // namespace web::internal
