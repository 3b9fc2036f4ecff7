// Fuzzes the server's reading of requests: the input is what one client
// sends on one connection. The handler behind the router reads each body
// and answers with what it saw. What comes back must be a clean sequence of
// replies, one for each request the handler saw plus at most one refusal,
// which ends the connection; the handler sees only clean paths and valid
// Host values. No reply to a HEAD request carries body bytes after its head,
// refusals included. When the first request's body is chunked and its first
// chunk line holds a bare CR or LF, or ends inside an open quote, the line
// is refused at its first line break: whatever follows it changes nothing.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/check.h"
#include "web/http1/request_head.h"
#include "web/message/http_parse.h"
#include "web/serve/router.h"
#include "web/server/server_internal.h"
#include "web/testing/serve_bytes.h"

namespace {

struct Seen {
  std::vector<std::string> methods;  // of every request that reached the router
};

web::Handler makeHandler(Seen& seen) {
  web::Handler inner = [](web::ResponseWriter& w, web::Request& r) -> web::Task<void> {
    if (r.method != "CONNECT" && r.target != "*") FUZZ_CHECK(web::CleanPath(r.path) == r.path);
    uint64_t body = 0;
    std::string failure;
    char buffer[512];
    for (;;) {
      auto n = co_await r.body->ReadSome(buffer);
      if (!n) {
        failure = n.error().message;
        break;
      }
      if (*n == 0) break;
      body += *n;
    }
    if (!failure.empty()) {
      web::PlainError(w, failure, 400);
      co_return;
    }
    w.Write(r.method + " " + r.path + " " + r.host + " " + std::to_string(body));
  };
  web::Handler routed = web::Route(std::move(inner));
  return [&seen, routed](web::ResponseWriter& w, web::Request& r) -> web::Task<void> {
    FUZZ_CHECK(web::ValidHost(r.host));
    FUZZ_CHECK(r.version == 10 || r.version == 11);
    seen.methods.push_back(r.method);
    co_await routed(w, r);
  };
}

struct Reply {
  int status = 0;
  bool close = false;
};

// Takes one reply off the front of `out`; false when `out` does not begin
// with a whole, well-formed one.
bool takeReply(std::string_view& out, bool head_only, Reply& reply) {
  size_t end = out.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = out.substr(0, end + 2);
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 13 || head[12] != ' ') return false;
  auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, reply.status);
  if (ec != std::errc() || p != head.data() + 12) return false;
  uint64_t length = 0;
  bool has_length = false;
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    size_t line_end = head.find("\r\n", at);
    std::string_view line = head.substr(at, line_end - at);
    at = line_end + 2;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos || line.find_first_of("\r\n") != std::string_view::npos) {
      return false;
    }
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    if (name == "Content-Length") {
      if (has_length) return false;
      has_length = true;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (e != std::errc() || q != value.data() + value.size()) return false;
    }
    if (name == "Connection" && value == "close") reply.close = true;
  }
  out.remove_prefix(end + 4);
  bool body_allowed = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  if (!body_allowed || head_only) return true;
  if (!has_length || out.size() < length) return false;
  out.remove_prefix(length);
  return true;
}

bool isChunkedField(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return web::EqualsIgnoreCase(line, "transfer-encoding: chunked");
}

// True when `line` ends inside a quoted string that it opened.
bool endsInsideQuotes(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (quoted && line[i] == '\\') {
      ++i;
    }
  }
  return quoted;
}

// When the first request of `input` has a head with "Transfer-Encoding:
// chunked" and the first chunk line after it is malformed at its first line
// break (a bare CR or LF there, or a CRLF inside an open quote), the length
// of `input` up to the byte that shows it; else 0.
size_t brokenFirstChunkLineEnd(std::string_view input) {
  size_t start = web::EmptyLinesAt(input);
  std::string_view data = input.substr(start);
  size_t end = web::FindHeadEnd(data);
  if (end == std::string_view::npos) return 0;
  std::string_view head = data.substr(0, end);
  bool chunked = false;
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
    size_t next = head.find('\n', at + 1);
    chunked = chunked || isChunkedField(head.substr(at + 1, next - at - 1));
    at = next;
  }
  if (!chunked) return 0;
  std::string_view body = data.substr(end);
  size_t brk = body.find_first_of("\r\n");
  if (brk == std::string_view::npos) return 0;
  size_t shown = start + end + brk + 1;
  if (body[brk] == '\n') return shown;
  if (brk + 1 == body.size()) return 0;
  if (body[brk + 1] != '\n') return shown + 1;
  return endsInsideQuotes(body.substr(0, brk)) ? shown + 1 : 0;
}

// The server's output with every Date value blanked, for comparing runs.
std::string withoutDates(std::string out) {
  constexpr std::string_view kDate = "\r\nDate: ";
  for (size_t at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    size_t end = out.find("\r\n", at + kDate.size());
    if (end == std::string::npos) break;
    out.erase(at + kDate.size(), end - at - kDate.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Seen seen;
  web::Handler handler = makeHandler(seen);
  // A small head limit, so that the refusal of large heads is reached too.
  web::ServerOptions options{.address = "", .max_header_bytes = 1024, .threads = 1};
  std::string output = web::internal::ServeBytes(input, handler, options);

  std::string_view out = output;
  size_t replies = 0;
  bool closed = false;
  while (!out.empty()) {
    FUZZ_CHECK(!closed);  // nothing may follow a reply that closes
    Reply reply;
    if (replies < seen.methods.size()) {
      FUZZ_CHECK(takeReply(out, seen.methods[replies] == "HEAD", reply));
    } else if (replies == 0) {
      // A refusal of the first request: a HEAD request is known by its line.
      FUZZ_CHECK(
          takeReply(out, input.substr(web::EmptyLinesAt(input)).starts_with("HEAD "), reply));
    } else {
      // A refusal of a later request, whose method is not known here: it
      // ends the output either way, with its body or without.
      std::string_view rest = out;
      FUZZ_CHECK(takeReply(rest, true, reply));
      if (!rest.empty())
        FUZZ_CHECK(takeReply(out, false, reply));
      else
        out = rest;
    }
    // "100 Continue" goes before the reply of a request whose body is read.
    if (reply.status == 100) continue;
    ++replies;
    closed = reply.close;
  }
  // Each request that reached the handler got its reply, and at most one
  // more reply refused a request that did not.
  FUZZ_CHECK(replies == seen.methods.size() || replies == seen.methods.size() + 1);

  // A chunk line broken at its first line break is refused there: the
  // connection ends as it does when the input ends right after that byte.
  if (size_t shown = brokenFirstChunkLineEnd(input); shown != 0 && shown < input.size()) {
    FUZZ_CHECK(closed);
    Seen cut_seen;
    std::string cut =
        web::internal::ServeBytes(input.substr(0, shown), makeHandler(cut_seen), options);
    FUZZ_CHECK(withoutDates(cut) == withoutDates(output));
  }
  return 0;
}
