/*
 * Checks path cleaning and the router in front of a handler, mostly through tables of named cases.
 * A cleaning case goes to both CleanPath and IsCleanPath, so the two must agree on it. A routing
 * case fills in a request by hand, runs the handler on an event loop and finishes the reply, then
 * compares either the path the inner handler saw or the router's own reply.
 */
#include "web/serve/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace web {
namespace {

struct CleanCase {
  // Becomes the suffix of the generated test's name, so it must be unique in its table and hold
  // only letters, digits and underscores.
  const char* name;
  const char* path;
  const char* clean;
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) {
  EXPECT_EQ(CleanPath(GetParam().path), GetParam().clean) << "path: " << GetParam().path;
  // A path is clean exactly when cleaning leaves it unchanged: true for "/a/b/", false for "a/b",
  // which becomes "/a/b". The string_view makes this a comparison of characters, not of pointers.
  EXPECT_EQ(IsCleanPath(GetParam().path), std::string_view(GetParam().clean) == GetParam().path)
      << "path: " << GetParam().path;
}

// Only "/" separates segments. In "/a/..\b/../c" the segment "..\b" is therefore an ordinary name,
// which the ".." after it removes, leaving "/a/c". "/a/." ends in a dot, not a slash, so its clean
// form has no trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    testing::Values(
        CleanCase{"empty", "", "/"}, CleanCase{"root", "/", "/"},
        CleanCase{"clean", "/a/b", "/a/b"}, CleanCase{"clean_trailing_slash", "/a/b/", "/a/b/"},
        CleanCase{"not_rooted", "a/b", "/a/b"}, CleanCase{"double_slash_root", "//", "/"},
        CleanCase{"repeated_slashes", "//a///b//", "/a/b/"}, CleanCase{"dot", "/a/./b", "/a/b"},
        CleanCase{"trailing_dot", "/a/.", "/a"}, CleanCase{"dot_slash", "/./", "/"},
        CleanCase{"dot_dot", "/a/b/../c", "/a/c"}, CleanCase{"dot_dot_at_end", "/a/b/..", "/a"},
        CleanCase{"dot_dot_slash_to_root", "/a/../", "/"},
        CleanCase{"above_root", "/../../a", "/a"}, CleanCase{"many_above_root", "/a/../../..", "/"},
        CleanCase{"dots_in_names", "/a/.b/..c/...", "/a/.b/..c/..."},
        CleanCase{"backslash_ordinary", "/a\\..\\b", "/a\\..\\b"},
        CleanCase{"backslash_segment", "/a/..\\b/../c", "/a/c"}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs `handler` to completion on a private event loop.
void RunHandler(const Handler& handler, ResponseWriter& w, Request& r) {
  boost::asio::io_context ioc;
  // The router decides during the call handler(w, r) itself, as its lambda is no coroutine; the
  // loop then runs the task it returned. An exception from that task is rethrown out of run(), so
  // it reaches the test.
  boost::asio::co_spawn(ioc, handler(w, r), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns once no work is left, so the references to w and r that the handler holds are not used
  // after this function.
  ioc.run();
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  const char* path;
  const char* query;
  int version;
  // Expected outcome: either the inner handler ran (and saw `path`) or the router replied.
  bool reaches_inner;
  // From here on the values are compared only when the router replied itself; rows that reach the
  // inner handler fill them with 0, nullptr and "".
  int status;
  const char* location;  // nullptr: no Location field
  const char* content_type;
  const char* connection;
  const char* body;
};

class RouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, Routes) {
  const RouteCase& c = GetParam();
  std::string seen_path;
  bool reached = false;
  Handler handler = Route([&](ResponseWriter& w, Request& r) -> Task<void> {
    reached = true;
    seen_path = r.path;
    // A status the router does not give itself, so a request passed on by mistake also fails the
    // status check.
    w.WriteHeader(299);
    co_return;
  });
  Request r;
  r.method = c.method;
  r.target = c.target;
  r.path = c.path;
  // The same as the path even where the target is escaped, because the router cleans and tests
  // only the decoded path.
  r.raw_path = c.path;
  r.query = c.query;
  // A row cannot express a bare "?" with nothing after it, so that case has its own test at the
  // end.
  r.has_query = *c.query != '\0';
  r.version = c.version;
  ResponseWriter w;
  RunHandler(handler, w, r);
  // Adds the Content-Length checked below. It would also sniff a type for a body without one, so
  // rows expecting "" for the type have empty bodies.
  w.Finish();

  EXPECT_EQ(reached, c.reaches_inner);
  if (c.reaches_inner) {
    EXPECT_EQ(seen_path, c.path);
    return;
  }
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.header().Has("Location"), c.location != nullptr);
  // Comparing with a null pointer as text is not allowed; the check above has already covered the
  // field's absence.
  if (c.location) {
    EXPECT_EQ(w.header().Get("Location"), c.location);
  }
  EXPECT_EQ(w.header().Get("Content-Type"), c.content_type);
  EXPECT_EQ(w.header().Get("Connection"), c.connection);
  std::string body;
  // std::get throws on a file range, so this also demands that the router's replies consist of
  // bytes alone.
  for (const auto& piece : w.body()) body += std::get<std::string>(piece);
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(body.size()));
}

constexpr const char* kHtml = "text/html; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Requests, RouteTest,
    testing::Values(
        RouteCase{"clean_get", "GET", "/a/b", "/a/b", "", 11, true, 0, nullptr, "", "", ""},
        RouteCase{"clean_post_with_trailing_slash", "POST", "/a/", "/a/", "", 11, true, 0, nullptr,
                  "", "", ""},
        RouteCase{"options_star", "OPTIONS", "*", "*", "", 11, false, 200, nullptr, "", "", ""},
        RouteCase{"get_star_closes", "GET", "*", "*", "", 11, false, 400, nullptr, "", "close", ""},
        RouteCase{"get_star_http10_no_connection_field", "GET", "*", "*", "", 10, false, 400,
                  nullptr, "", "", ""},
        RouteCase{"connect_empty_path", "CONNECT", "example.test:443", "", "", 11, false, 404,
                  nullptr, "text/plain; charset=utf-8", "", "404 page not found\n"},
        RouteCase{"connect_path_not_cleaned", "CONNECT", "/a/../b", "/a/../b", "", 11, true, 0,
                  nullptr, "", "", ""},
        RouteCase{"get_redirect_keeps_query", "GET", "/a/../b?x=1&y=<", "/a/../b", "x=1&y=<", 11,
                  false, 301, "/b?x=1&y=<", kHtml, "",
                  "<a href=\"/b?x=1&amp;y=&lt;\">Moved Permanently</a>.\n\n"},
        RouteCase{"get_redirect_html_escapes_quotes", "GET", "//b?q='\"", "//b", "q='\"", 11, false,
                  301, "/b?q='\"", kHtml, "",
                  "<a href=\"/b?q=&#39;&#34;\">Moved Permanently</a>.\n\n"},
        RouteCase{"get_redirect_escapes_path", "GET", "/a%20b/./%3C%C3%A9%3E", "/a b/./<\xC3\xA9>",
                  "", 11, false, 301, "/a%20b/%3C%C3%A9%3E", kHtml, "",
                  "<a href=\"/a%20b/%3C%C3%A9%3E\">Moved Permanently</a>.\n\n"},
        RouteCase{"get_redirect_keeps_allowed_bytes", "GET", "/x/../-_.~$&+,:;=@",
                  "/x/../-_.~$&+,:;=@", "", 11, false, 301, "/-_.~$&+,:;=@", kHtml, "",
                  "<a href=\"/-_.~$&amp;+,:;=@\">Moved Permanently</a>.\n\n"},
        RouteCase{"empty_path_redirects_to_root", "GET", "http://h", "", "", 11, false, 301, "/",
                  kHtml, "", "<a href=\"/\">Moved Permanently</a>.\n\n"},
        RouteCase{"head_redirect_has_get_length", "HEAD", "/a/./", "/a/./", "", 11, false, 301,
                  "/a/", kHtml, "", "<a href=\"/a/\">Moved Permanently</a>.\n\n"},
        RouteCase{"post_redirect_has_no_body", "POST", "/x/.", "/x/.", "k=v", 11, false, 301,
                  "/x?k=v", "", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RouteTest, EmptyQueryAddsNoQuestionMark) {
  Handler handler = Route([](ResponseWriter&, Request&) -> Task<void> { co_return; });
  Request r;
  r.method = "GET";
  r.target = "/a/..?";
  r.path = "/a/..";
  // The query is marked as present but left empty. The redirect goes by the query's text, so
  // Location must be "/" and not "/?".
  r.has_query = true;
  ResponseWriter w;
  // Finish is not needed after this, as the router has already set the status and Location.
  RunHandler(handler, w, r);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.header().Get("Location"), "/");
}

}  // namespace
}  // namespace web
