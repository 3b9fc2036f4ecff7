#include "web/http1/response_parse.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

namespace http = boost::beast::http;

struct ResponseParser::State {
  http::response_parser<http::string_body> parser;
};

ResponseParser::ResponseParser(uint64_t max_body, bool to_head)
    : state_(std::make_unique<State>()) {
  auto& parser = state_->parser;
  // The body as it arrives, not only once the whole of it is buffered.
  parser.eager(true);
  parser.skip(to_head);
  parser.body_limit(max_body);
}

ResponseParser::ResponseParser(ResponseParser&&) noexcept = default;
ResponseParser& ResponseParser::operator=(ResponseParser&&) noexcept = default;
ResponseParser::~ResponseParser() = default;

Result<size_t> ResponseParser::Put(std::string_view bytes) {
  auto& parser = state_->parser;
  size_t taken = 0;
  // The parser takes a head or a piece of the body at a time; it is fed
  // until the reply ends or it needs bytes that have not come yet.
  while (!parser.is_done() && taken < bytes.size()) {
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.substr(taken)), ec);
    taken += used;
    if (ec == http::error::need_more) break;
    if (ec) return Fail(ec.message());
    if (used == 0) break;
  }
  return taken;
}

Result<void> ResponseParser::PutEof() {
  boost::system::error_code ec;
  state_->parser.put_eof(ec);
  if (ec) return Fail(ec.message());
  if (!state_->parser.is_done()) return Fail("the reply ends early");
  return {};
}

bool ResponseParser::Done() const { return state_->parser.is_done(); }

bool ResponseParser::GotSome() const { return state_->parser.got_some(); }

ParsedResponse ResponseParser::Take() {
  auto& message = state_->parser.get();
  ParsedResponse reply{.status = static_cast<int>(message.result_int()),
                       .reason = std::string(message.reason()),
                       .headers = {},
                       .body = std::move(message.body())};
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return reply;
}

}  // namespace web
