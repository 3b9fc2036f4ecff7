// What the server tells of each finished exchange, for access logs and
// metrics: who asked what, how it was answered, how long it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "web/message/request_headers.h"
#include "web/message/response_writer.h"

namespace web {

// One finished exchange, as ServerOptions::on_exchange is told of it. The
// views last for the call only.
struct ExchangeRecord {
  std::string_view peer{};  // the client's address and port, "192.0.2.1:4711", "[::1]:4711"
  // As the request said them; empty for a head the server refused.
  std::string_view method{};
  std::string_view target{};
  std::string_view host{};
  int version = 0;  // 11 for HTTP/1.1, 10 for HTTP/1.0; 0 for a head the server refused
  int status = 0;
  // Bytes of the reply (head and body) written to the socket; when the
  // client went away during the reply, what was written before, at least.
  uint64_t bytes_sent = 0;
  // From the moment the head was whole (or refused) to the last write of
  // the reply, so the time the handler and the client's reading took.
  std::chrono::nanoseconds duration{0};
  ReplyKind kind = ReplyKind::kOther;
  // ResponseWriter::SetNote's detail; for a refused head, the reason it was refused.
  std::string_view note{};
  bool complete = true;  // false when the reply could not be sent whole
  // The request's fields, for a log that records some of them; null for a
  // head the server refused.
  const RequestHeaders* request_headers = nullptr;
};

}  // namespace web
