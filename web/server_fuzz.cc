// Fuzzes the server's reading of requests: the input is what one client
// sends on one connection. The handler behind the router reads each body
// and answers with what it saw. What comes back must be a clean sequence of
// replies, one for each request the handler saw plus at most one refusal,
// which ends the connection; the handler sees only clean paths and valid
// Host values.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "web/http_parse.h"
#include "web/router.h"
#include "web/server_internal.h"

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
    bool head_only = replies < seen.methods.size() && seen.methods[replies] == "HEAD";
    Reply reply;
    FUZZ_CHECK(takeReply(out, head_only, reply));
    // "100 Continue" goes before the reply of a request whose body is read.
    if (reply.status == 100) continue;
    ++replies;
    closed = reply.close;
  }
  // Each request that reached the handler got its reply, and at most one
  // more reply refused a request that did not.
  FUZZ_CHECK(replies == seen.methods.size() || replies == seen.methods.size() + 1);
  return 0;
}
