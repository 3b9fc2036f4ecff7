#include "web/serve/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace web {
namespace {

std::string bodyText(const ResponseWriter& w) {
  std::string out;
  for (const auto& piece : w.body()) out += std::get<std::string>(piece);
  return out;
}

TEST(RedirectTest, FormByMethod) {
  struct Case {
    const char* method;
    const char* content_type;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "text/html; charset=utf-8",
       "<a href=\"/a?x=1&amp;y=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n"},
      // The server drops the body of a reply to HEAD; it is written so that
      // Content-Length matches the reply to GET.
      {"HEAD", "text/html; charset=utf-8",
       "<a href=\"/a?x=1&amp;y=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n"},
      {"POST", "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    ResponseWriter w;
    Redirect(w, r, "/a?x=1&y=<'\">", 301);
    w.Finish();
    EXPECT_EQ(w.status(), 301) << c.method;
    EXPECT_EQ(w.header().Get("Location"), "/a?x=1&y=<'\">") << c.method;
    EXPECT_EQ(w.header().Get("Content-Type"), c.content_type) << c.method;
    EXPECT_EQ(bodyText(w), c.body) << c.method;
  }
}

}  // namespace
}  // namespace web
