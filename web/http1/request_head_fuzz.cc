// Checks the in-place head reader against the full HTTP parser: every head
// it accepts must be accepted by the full parser whole, with the same
// method, target, version, fields, connection verdict and no body, and the
// places it notes of the known fields must be those a lookup by name finds.
// The request built from such a head must be the one that the head gives
// when the full parser reads it, and its target's parts those of the
// general target parser.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "web/http1/request_check.h"
#include "web/http1/request_head.h"
#include "web/message/http_parse.h"
#include "web/message/request_headers.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  web::SimpleHead simple;
  web::RequestHeaders fields;
  if (!web::ParseSimpleHead(head, simple, fields)) return 0;

  http::request_parser<http::empty_body> parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = 0;
  try {
    used = parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  } catch (const std::length_error&) {
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(parser.is_header_done());
  FUZZ_CHECK(used == head.size());
  FUZZ_CHECK(parser.is_done());

  const auto& message = parser.get();
  FUZZ_CHECK(message.method_string() == simple.method);
  FUZZ_CHECK(message.target() == simple.target);
  FUZZ_CHECK(static_cast<int>(message.version()) == simple.version);
  FUZZ_CHECK(message.keep_alive() == simple.keep_alive);
  // The full parser keeps fields of one name together, so only the order
  // within each name (compared without case, as lookups do) must agree.
  std::vector<std::pair<std::string_view, std::string_view>> full;
  for (const auto& field : message) full.emplace_back(field.name_string(), field.value());
  FUZZ_CHECK(full.size() == fields.size());
  auto named = [](const auto& fields, std::string_view name) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& field : fields) {
      if (web::EqualsIgnoreCase(field.first, name)) out.push_back(field);
    }
    return out;
  };
  for (const auto& field : fields.fields()) {
    FUZZ_CHECK(named(full, field.first) == named(fields.fields(), field.first));
  }
  for (size_t k = 0; k < web::RequestHeaders::kKnownCount; ++k) {
    const auto known = static_cast<web::RequestHeaders::Known>(k);
    const auto same = named(full, web::internal::kKnownNames[k]);
    FUZZ_CHECK(fields.Has(known) == !same.empty());
    FUZZ_CHECK(fields.Repeated(known) == (same.size() > 1));
    if (!same.empty()) FUZZ_CHECK(*fields.Find(known) == same.front().second);
  }

  // The same head with a field that frames an empty body goes to the full
  // parser, and must make the same request.
  web::Request fast;
  web::HeadFacts fast_facts;
  const web::Rejection fast_rejection = web::CheckRequestHead(head, fast, fast_facts);
  std::string framed(head.substr(0, head.size() - 2));
  framed.append("Content-Length: 0\r\n\r\n");
  web::Request slow;
  web::HeadFacts slow_facts;
  const web::Rejection slow_rejection = web::CheckRequestHead(framed, slow, slow_facts);
  FUZZ_CHECK(fast_rejection.status == slow_rejection.status);
  FUZZ_CHECK(fast_rejection.reason == slow_rejection.reason);
  if (fast_rejection.status != 0) return 0;
  FUZZ_CHECK(fast.method == slow.method && fast.target == slow.target);
  FUZZ_CHECK(fast.path == slow.path && fast.raw_path == slow.raw_path);
  FUZZ_CHECK(fast.query == slow.query && fast.has_query == slow.has_query);
  FUZZ_CHECK(fast.host == slow.host && fast.version == slow.version);
  FUZZ_CHECK(fast_facts.keep_alive == slow_facts.keep_alive);
  FUZZ_CHECK(!fast_facts.expects_continue && !slow_facts.expects_continue);
  FUZZ_CHECK(fast.headers.size() + 1 == slow.headers.size());
  for (const auto& [name, value] : fast.headers.fields()) {
    FUZZ_CHECK(slow.headers.Find(name) == fast.headers.Find(name));
  }

  // The target's parts are those of the general target parser.
  auto target = web::ParseTarget(fast.method, fast.target);
  FUZZ_CHECK(target.has_value());
  FUZZ_CHECK(fast.path == target->path && fast.raw_path == target->raw_path);
  FUZZ_CHECK(fast.query == target->query && fast.has_query == target->has_query);
  FUZZ_CHECK(fast.host == (target->authority.empty() ? fast.Header("Host") : target->authority));
  return 0;
}
