#include "web/http1/reply_send.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_buffer.h"
#include "web/event/limits.h"
#include "web/message/http_date.h"

namespace web::internal {

namespace {

// Where replies are put together, one per event-loop thread: a reply is
// built and, nearly always, sent whole before its coroutine suspends, so
// connections share it instead of each keeping a buffer of its own. Lent
// out under a ScratchLoan.
ByteBuffer& replyScratch() {
  thread_local ByteBuffer scratch;
  return scratch;
}

// Appends the bytes of `range`; false when the file ended first (it shrank
// since its size was taken) or cannot be read.
bool appendFileBytes(ByteBuffer& out, const FileRange& range) {
  const auto length = static_cast<size_t>(range.length);
  auto got = range.file->ReadAt(range.offset, std::span<char>(out.Extend(length), length));
  return got && *got == length;
}

void serializeHead(ByteBuffer& out, const ResponseWriter& writer, ReplyFraming framing) {
  bool has_date = false;
  if (const std::string* ready = writer.ready_head()) {
    out.append(*ready);
  } else {
    has_date = WriteHeadLines(writer, out.Extend(HeadLinesSize(writer)));
  }
  if (!has_date) out.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  if (framing.close) {
    out.append("Connection: close\r\n");
  } else if (framing.keep_alive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

Task<bool> waitWritable(Connection& conn, UnreadBody* unread) {
  WaitScope waiting(conn, Wait::kReply);
  // A client may send the rest of a body before it reads its reply: what
  // arrives meanwhile is dropped, so that neither waits for the other.
  while (unread != nullptr && unread->active() &&
         unread->DropArrived(conn.socket) == UnreadBody::Step::kMore) {
    auto [order, read_ec, write_ec] =
        co_await Suspend(net::experimental::make_parallel_group(
                             conn.socket.async_wait(tcp::socket::wait_read, net::deferred),
                             conn.socket.async_wait(tcp::socket::wait_write, net::deferred))
                             .async_wait(net::experimental::wait_for_one(), net::use_awaitable));
    if (conn.cut != Cut::kNone) co_return false;
    if (order[0] == 1) co_return !write_ec;
    if (read_ec) co_return false;
  }
  auto [ec] = co_await Suspend(conn.socket.async_wait(tcp::socket::wait_write, kTuple));
  co_return !ec && conn.cut == Cut::kNone;
}

// Sends what the socket takes at once of `bytes`, which live in the shared
// reply buffer, counting it in `sent`. False when the client went away.
bool sendNow(Socket& socket, const ByteBuffer& bytes, bool more, size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    const IoOutcome n = RetryIo([&] {
      return ::send(socket.native_handle(), bytes.data() + sent, bytes.size() - sent,
                    MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    });
    if (n.kind == IoOutcome::kWouldBlock) return true;
    if (n.kind != IoOutcome::kDone) return false;  // the client went away
    sent += n.bytes;
  }
  return true;
}

// Sends a file's bytes through a buffer, for files that sendfile cannot read.
Task<bool> copyFile(Connection& conn, const File& file, uint64_t offset, uint64_t length,
                    UnreadBody* unread) {
  auto buffer = std::make_unique<char[]>(kFileCopyChunk);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kFileCopyChunk));
    auto got = file.ReadAt(offset, std::span<char>(buffer.get(), want));
    if (!got || *got == 0) co_return false;
    iovec iov{buffer.get(), *got};
    if (!co_await WriteAll(conn, std::span<iovec>(&iov, 1), false, unread)) co_return false;
    offset += *got;
    length -= *got;
  }
  co_return true;
}

Task<bool> sendFile(Connection& conn, const FileRange& range, UnreadBody* unread) {
  auto offset = static_cast<off_t>(range.offset);
  uint64_t left = range.length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    const IoOutcome n = RetryIo(
        [&] { return ::sendfile(conn.socket.native_handle(), range.file->fd(), &offset, chunk); });
    switch (n.kind) {
      case IoOutcome::kDone:
        left -= n.bytes;
        conn.sent_bytes += n.bytes;
        continue;
      case IoOutcome::kWouldBlock:
        if (!co_await waitWritable(conn, unread)) co_return false;
        continue;
      case IoOutcome::kEnd:
        // The file ended before the range did: the promised length cannot be kept.
        co_return false;
      case IoOutcome::kFailed:
        if (n.error == EINVAL || n.error == ENOSYS) {
          co_return co_await copyFile(conn, *range.file, static_cast<uint64_t>(offset), left,
                                      unread);
        }
        co_return false;
    }
  }
  co_return true;
}

// A coroutine of its own, so that the frame of every reply does not carry
// the room for the iovecs that only large bodies use.
Task<bool> sendLargeBody(Connection& conn, const ResponseWriter& writer, UnreadBody* unread) {
  std::array<iovec, kMaxIov> iov;
  size_t count = 0;
  for (const auto& piece : writer.body()) {
    if (const auto* bytes = std::get_if<std::string>(&piece)) {
      if (count == iov.size()) {
        if (!co_await WriteAll(conn, std::span(iov.data(), count), true, unread)) co_return false;
        count = 0;
      }
      iov[count++] = iovec{const_cast<char*>(bytes->data()), bytes->size()};
      continue;
    }
    if (count > 0 && !co_await WriteAll(conn, std::span(iov.data(), count), true, unread)) {
      co_return false;
    }
    count = 0;
    if (!co_await sendFile(conn, std::get<FileRange>(piece), unread)) co_return false;
  }
  if (count > 0 && !co_await WriteAll(conn, std::span(iov.data(), count), false, unread)) {
    co_return false;
  }
  co_return true;
}

}  // namespace

ReplyStart StartReply(Connection& conn, const ResponseWriter& writer, ReplyFraming framing,
                      std::string& unsent) {
  // Finish left a body only where the status allows one.
  const bool send_body = !framing.head_only && writer.body_size() > 0;
  // A small body goes behind the head, so that the whole reply is one write.
  const bool inline_body = !send_body || writer.body_size() <= kInlineBody;
  // When the client reads slowly, what the socket did not take moves out
  // of the thread's reply buffer before anything suspends, since other
  // connections of the thread build their replies there.
  ScratchLoan loan;
  ByteBuffer& out = replyScratch();
  out.clear();
  serializeHead(out, writer, framing);
  if (send_body && inline_body) {
    for (const auto& piece : writer.body()) {
      if (const auto* bytes = std::get_if<std::string>(&piece)) {
        out.append(*bytes);
        continue;
      }
      // A file that ended early cannot fill the promised length.
      if (!appendFileBytes(out, std::get<FileRange>(piece))) return ReplyStart::kFailed;
    }
  }
  size_t sent = 0;
  const bool alive = sendNow(conn.socket, out, !inline_body, sent);
  conn.sent_bytes += sent;
  if (!alive) return ReplyStart::kFailed;
  if (sent < out.size()) unsent.assign(out.data() + sent, out.size() - sent);
  return inline_body && unsent.empty() ? ReplyStart::kSent : ReplyStart::kStarted;
}

Task<bool> FinishReply(Connection& conn, const ResponseWriter& writer, ReplyFraming framing,
                       std::string unsent) {
  const bool inline_body = framing.head_only || writer.body_size() <= kInlineBody;
  if (!unsent.empty()) {
    iovec iov{unsent.data(), unsent.size()};
    if (!co_await WriteAll(conn, std::span<iovec>(&iov, 1), !inline_body, framing.unread)) {
      co_return false;
    }
  }
  if (inline_body) co_return true;
  co_return co_await sendLargeBody(conn, writer, framing.unread);
}

Task<bool> WriteAll(Connection& conn, std::span<iovec> iov, bool more, UnreadBody* unread) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr message{};
    message.msg_iov = iov.data() + first;
    message.msg_iovlen = iov.size() - first;
    const IoOutcome n = RetryIo([&] {
      return ::sendmsg(conn.socket.native_handle(), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    });
    if (n.kind == IoOutcome::kWouldBlock) {
      if (!co_await waitWritable(conn, unread)) co_return false;
      continue;
    }
    if (n.kind != IoOutcome::kDone) co_return false;  // the client went away
    size_t left = n.bytes;
    conn.sent_bytes += left;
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

}  // namespace web::internal
