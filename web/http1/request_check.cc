#include "web/http1/request_check.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "web/message/http_parse.h"

namespace web {

namespace {

namespace http = boost::beast::http;

using FullParser = http::request_parser<http::buffer_body>;

// Reads a head that is not of the plainest form with the full parser,
// after the checks that the parser would not make or would word less well.
// The views point into `parser`, which the caller keeps while it uses them.
Rejection parseFully(std::string_view head, std::optional<FullParser>& parser, SimpleHead& views,
                     HeadFacts& facts) {
  // Every line must end with CRLF; the parser would blame the version or
  // the value before a bare LF.
  for (size_t p = head.find('\n'); p != std::string_view::npos; p = head.find('\n', p + 1)) {
    if (p == 0 || head[p - 1] != '\r') return {400, "bad line ending"};
  }
  const size_t line_end = head.find('\n');
  // A line that begins with white space would continue the field before it
  // (obsolete line folding); such requests are refused rather than joined.
  for (size_t p = head.find('\n'); p != std::string_view::npos && p + 1 < head.size();
       p = head.find('\n', p + 1)) {
    if (head[p + 1] == ' ' || head[p + 1] == '\t') return {400, "obsolete line folding"};
  }

  // A well-formed version other than 1.0 and 1.1 is refused as unsupported
  // rather than as malformed.
  std::string_view line = head.substr(0, line_end - 1);
  std::string_view version_text = line.substr(line.rfind(' ') + 1);
  if (version_text.size() == 8 && version_text.substr(0, 5) == "HTTP/" &&
      IsDigit(version_text[5]) && version_text[6] == '.' && IsDigit(version_text[7]) &&
      version_text != "HTTP/1.0" && version_text != "HTTP/1.1") {
    return {505, ""};
  }

  parser.emplace();
  // The head's size was checked while it was read; the body is not read here.
  parser->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser->body_limit(boost::none);
  parser->eager(false);
  boost::system::error_code ec;
  size_t used = 0;
  try {
    used = parser->put(boost::asio::const_buffer(head.data(), head.size()), ec);
  } catch (const std::length_error&) {
    // The field store holds at most 64 KiB in one field name or value.
    return {431, ""};
  }
  if (ec || !parser->is_header_done() || used != head.size()) {
    return {400, ec && ec != http::error::need_more ? ec.message() : "malformed request head"};
  }
  const auto& message = parser->get();
  views.method = message.method_string();
  views.target = message.target();
  views.version = static_cast<int>(message.version());
  views.keep_alive = message.keep_alive();
  views.fields.clear();
  for (const auto& field : message) views.fields.emplace_back(field.name_string(), field.value());
  if (parser->chunked()) {
    facts.body = HeadFacts::Body::kChunked;
  } else if (auto length = parser->content_length()) {
    facts.body = HeadFacts::Body::kSized;
    facts.length = *length;
  }
  return {};
}

}  // namespace

Rejection CheckRequestHead(std::string_view head, SimpleHead& views, Request& request,
                           HeadFacts& facts) {
  facts = HeadFacts{};
  Rejection rejection;
  // A head of the plainest form needs neither the checks nor the parser.
  std::optional<FullParser> parser;
  if (!ParseSimpleHead(head, views)) rejection = parseFully(head, parser, views, facts);
  if (rejection.status == 0)
    rejection = [&]() -> Rejection {
      const int version = views.version;
      if (version != 10 && version != 11) return {505, ""};

      int host_count = 0;
      std::string_view host;
      int transfer_encodings = 0;
      std::string_view transfer_encoding;
      bool expects_continue = false;
      for (const auto& [name, value] : views.fields) {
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
      // Only chunked framing is understood; anything else would leave the
      // body's end unknown and let its bytes be read as the next request.
      // HTTP/1.0 has no transfer codings: a peer of that version frames the
      // message otherwise, so such a request's framing cannot be trusted.
      if (transfer_encodings > 1 || (transfer_encodings == 1 && version == 10) ||
          (transfer_encodings == 1 &&
           !EqualsIgnoreCase(TrimBlanks(transfer_encoding), "chunked"))) {
        return {400, "unsupported transfer encoding"};
      }
      if (host_count > 1) return {400, "too many Host headers"};
      if (host_count == 0 && version == 11) return {400, "missing required Host header"};
      if (!ValidHost(host)) return {400, "malformed Host header"};

      auto target = ParseTarget(views.method, views.target);
      if (!target) return {400, target.error().message};

      request.method.assign(views.method);
      request.target.assign(views.target);
      request.path = std::move(target->path);
      request.raw_path = std::move(target->raw_path);
      request.query = std::move(target->query);
      request.has_query = target->has_query;
      if (!target->authority.empty()) {
        request.host = std::move(target->authority);
      } else {
        request.host.assign(host);
      }
      request.version = version;
      request.headers.Clear();
      for (const auto& [name, value] : views.fields) request.headers.Add(name, value);

      facts.keep_alive = views.keep_alive;
      facts.expects_continue = expects_continue && version == 11 &&
                               facts.body != HeadFacts::Body::kNone &&
                               !(facts.body == HeadFacts::Body::kSized && facts.length == 0);
      return {};
    }();
  // No view of the head outlives this call.
  views.method = {};
  views.target = {};
  views.fields.clear();
  return rejection;
}

}  // namespace web
