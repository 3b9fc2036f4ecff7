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

using Known = RequestHeaders::Known;

// Reads a head that is not of the plainest form with the full parser,
// after the checks that the parser would not make or would word less well.
// The views of `line` point into `parser`, which the caller keeps while it
// uses them; the fields are copied into `fields`.
Rejection parseFully(std::string_view head, std::optional<FullParser>& parser, SimpleHead& line,
                     RequestHeaders& fields, HeadFacts& facts) {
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
  std::string_view request_line = head.substr(0, line_end - 1);
  std::string_view version_text = request_line.substr(request_line.rfind(' ') + 1);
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
  line.method = message.method_string();
  line.target = message.target();
  line.version = static_cast<int>(message.version());
  line.keep_alive = message.keep_alive();
  fields.Clear();
  for (const auto& field : message) fields.Add(field.name_string(), field.value());
  if (parser->chunked()) {
    facts.body = HeadFacts::Body::kChunked;
  } else if (auto length = parser->content_length()) {
    facts.body = HeadFacts::Body::kSized;
    facts.length = *length;
  }
  return {};
}

// Fills the request's path, raw path, query and host from its target and
// `host`, the Host field's value.
Rejection setTarget(std::string_view method, std::string_view target, std::string_view host,
                    Request& request) {
  // The common origin-form target without escapes is its own path; the
  // strings are assigned, not replaced, so that they keep their room.
  if (!target.empty() && target[0] == '/') {
    const size_t question = target.find('?');
    const std::string_view raw = target.substr(0, question);
    if (raw.find('%') == std::string_view::npos) {
      request.path.assign(raw);
      request.raw_path.assign(raw);
      request.has_query = question != std::string_view::npos;
      if (request.has_query) {
        request.query.assign(target.substr(question + 1));
      } else {
        request.query.clear();
      }
      request.host.assign(host);
      return {};
    }
  }
  auto parsed = ParseTarget(method, target);
  if (!parsed) return {400, parsed.error().message};
  request.path = std::move(parsed->path);
  request.raw_path = std::move(parsed->raw_path);
  request.query = std::move(parsed->query);
  request.has_query = parsed->has_query;
  if (!parsed->authority.empty()) {
    request.host = std::move(parsed->authority);
  } else {
    request.host.assign(host);
  }
  return {};
}

// The checks that the parsers leave to the server, and the request filled
// from `line` and the fields already in `request`.
Rejection checkAndFill(const SimpleHead& line, Request& request, HeadFacts& facts) {
  const int version = line.version;
  if (version != 10 && version != 11) return {505, ""};
  const RequestHeaders& fields = request.headers;
  // Only chunked framing is understood; anything else would leave the
  // body's end unknown and let its bytes be read as the next request.
  // HTTP/1.0 has no transfer codings: a peer of that version frames the
  // message otherwise, so such a request's framing cannot be trusted.
  if (auto coding = fields.Find(Known::kTransferEncoding);
      coding && (fields.Repeated(Known::kTransferEncoding) || version == 10 ||
                 !EqualsIgnoreCase(TrimBlanks(*coding), "chunked"))) {
    return {400, "unsupported transfer encoding"};
  }
  const std::optional<std::string_view> host = fields.Find(Known::kHost);
  if (fields.Repeated(Known::kHost)) return {400, "too many Host headers"};
  if (!host && version == 11) return {400, "missing required Host header"};
  if (host && !ValidHost(*host)) return {400, "malformed Host header"};

  if (Rejection target = setTarget(line.method, line.target, host.value_or(""), request);
      target.status != 0) {
    return target;
  }
  request.method.assign(line.method);
  request.target.assign(line.target);
  request.version = version;

  facts.keep_alive = line.keep_alive;
  // Only a request with a body waits for "100 Continue"; the plainest
  // heads carry none.
  bool expects_continue = false;
  if (version == 11 && fields.Has(Known::kExpect) &&
      !(facts.body == HeadFacts::Body::kNone ||
        (facts.body == HeadFacts::Body::kSized && facts.length == 0))) {
    for (const auto& [name, value] : fields.fields()) {
      if (EqualsIgnoreCase(name, "Expect") && EqualsIgnoreCase(value, "100-continue")) {
        expects_continue = true;
      }
    }
  }
  facts.expects_continue = expects_continue;
  return {};
}

}  // namespace

Rejection CheckRequestHead(std::string_view head, Request& request, HeadFacts& facts) {
  facts = HeadFacts{};
  SimpleHead line;
  Rejection rejection;
  // A head of the plainest form needs neither the checks nor the parser.
  std::optional<FullParser> parser;
  if (!ParseSimpleHead(head, line, request.headers)) {
    rejection = parseFully(head, parser, line, request.headers, facts);
  }
  if (rejection.status == 0) rejection = checkAndFill(line, request, facts);
  // A refused head leaves no fields behind.
  if (rejection.status != 0) request.headers.Clear();
  return rejection;
}

}  // namespace web
