#include "web/serve/router.h"

#include <utility>

#include "base/filepath.h"
#include "web/message/http_parse.h"
#include "web/serve/redirect.h"

namespace web {

namespace {

// The 301 to the clean form of the request path, keeping the query.
void redirectToClean(ResponseWriter& w, const Request& r, std::string_view clean) {
  std::string location = EscapePath(clean);
  if (!r.query.empty()) location.append("?").append(r.query);
  Redirect(w, r, location, 301);
  w.SetNote(ReplyKind::kRedirect);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Built by appending: g++ 12 at -O3 takes "/" + a temporary string for an
  // overlapping copy (a false -Wrestrict).
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string out = CleanFilePath(rooted);
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment but a last empty one (a trailing slash after a name) must
  // be a name: neither empty nor "." nor "..".
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end - start);
    if (end == std::string_view::npos) {
      return segment != "." && segment != ".." &&
             (!segment.empty() || path.size() == 1 || start > 1);
    }
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
}

namespace {

// Answers the requests that the routing rules answer themselves; false
// for one that goes to the handler behind.
bool routeAnswers(ResponseWriter& w, const Request& r) {
  if (r.target == "*") {
    if (r.method == "OPTIONS") {
      w.header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      if (r.version >= 11) w.header().Set("Connection", "close");
      w.WriteHeader(400);
    }
    return true;
  }
  if (r.method == "CONNECT") {
    // A tunnel request names a host, not a path, so its target is not cleaned.
    if (r.path.empty()) {
      PlainError(w, "404 page not found", 404);
      w.SetNote(ReplyKind::kNotFound);
      return true;
    }
    return false;
  }
  if (!IsCleanPath(r.path)) {
    redirectToClean(w, r, CleanPath(r.path));
    return true;
  }
  return false;
}

Task<void> answered() { co_return; }

}  // namespace

Handler Route(Handler inner) {
  // Not a coroutine itself: a request for the handler behind gets that
  // handler's coroutine, with no frame of the router's around it.
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) -> Task<void> {
    if (routeAnswers(w, r)) return answered();
    return inner(w, r);
  };
}

}  // namespace web
