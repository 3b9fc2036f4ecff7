// The service as a proxy's error backend: the proxy sends the status the
// visitor is to get in X-Code, and the service answers with that status and
// the host's page for it in the visitor's language, or JSON by
// negotiation, or the page's /src/ resources that the failed site could
// not send either. The decisions are pure (DecideErrorReply), so that a
// table tests them; the handler sends what they decide. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "maintenance/config.h"
#include "web/message/handler.h"
#include "web/message/request.h"

namespace maintenance {

// What the error backend answers a request with.
struct ErrorReply {
  enum class Kind {
    kHealth,  // GET or HEAD /healthz without X-Code: 200
    kPage,    // the page for `status`, or its JSON
    kStatic,  // the /src/ resource `resource`, by the static server
  };
  Kind kind = Kind::kPage;
  int status = 404;       // the status the page is sent with
  std::string_view page;  // "404", "500", "502" or "maintenance"
  bool json = false;      // JSON rather than the page
  std::string resource;   // kStatic: the cleaned path, beginning with "/src/"
};

// The status a request's X-Code asks for: a three-digit status from 400 to
// 599, else 404 (no value, or any other).
int ErrorCode(std::string_view x_code);

// The page sent for a status: "maintenance" for 503, "502" for 502 and
// 504, "500" for every other 5xx, "404" for every 4xx.
std::string_view ErrorPage(int status);

// Whether a client whose Accept (or X-Format) is `accept` prefers JSON: only
// when application/json has a higher q-value than text/html, each matched
// by its most specific range (the type itself, its "type/*", or "*/*").
// Ties, a malformed value and none give HTML.
bool PrefersJson(std::string_view accept);

// The /src/ resource an untrusted X-Original-URI (or the request's own
// path) names: its path, without the query, percent-decoded and cleaned,
// when it lies under /src/ as sent and as cleaned; "" when it does not, or
// is over 8 KiB, or holds a control byte, or cannot be decoded.
std::string StaticResource(std::string_view uri);

// The host folder's name for a Host as a proxy passes it on: without its
// port, in lower case ("Shop.Example:8080" is "shop.example").
std::string ErrorBackendHost(std::string_view host);

// What the mode answers `r` with.
ErrorReply DecideErrorReply(const web::Request& r);

// The handler of the mode, holding its own copy of `config`.
web::Handler ErrorBackend(Config config);

}  // namespace maintenance
