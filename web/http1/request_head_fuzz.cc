// Checks the in-place head reader against the full HTTP parser: every head
// it accepts must be accepted by the full parser whole, with the same
// method, target, version, fields, connection verdict and no body.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "web/http1/request_head.h"
#include "web/message/headers.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  web::SimpleHead simple;
  if (!web::ParseSimpleHead(head, simple)) return 0;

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
  FUZZ_CHECK(full.size() == simple.fields.size());
  auto named = [](const auto& fields, std::string_view name) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& field : fields) {
      if (web::EqualsIgnoreCase(field.first, name)) out.push_back(field);
    }
    return out;
  };
  for (const auto& field : simple.fields) {
    FUZZ_CHECK(named(full, field.first) == named(simple.fields, field.first));
  }
  return 0;
}
