#include "web/serve/redirect.h"

namespace web {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.header().Set("Location", location);
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (get_or_head) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the body too, so that its Content-Length is that of GET; the
  // server never sends the body of a reply to HEAD.
  if (get_or_head) {
    std::string body = "<a href=\"";
    body.append(HtmlEscape(location)).append("\">").append(StatusText(status)).append("</a>.\n\n");
    w.Write(body);
  }
}

}  // namespace web
