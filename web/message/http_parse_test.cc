/*
 * Checks how a request target is split into path, query and authority, and which bytes a host may
 * hold. Each table row gives a method and a target together with either the expected parts or the
 * exact error text, and one test body handles both kinds of row. The host test then calls the
 * character check directly, with accepted values first and refused bytes one at a time.
 */
#include "web/message/http_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

struct TargetCase {
  const char* name;
  // Changes the outcome only when it is CONNECT and the target is neither "*" nor begins with "/";
  // connect_origin therefore still yields a path.
  const char* method;
  const char* target;
  // Expected parts, or the expected error when `error` is set.
  const char* path;
  const char* raw_path;
  const char* query;
  bool has_query;
  const char* authority;
  // nullptr means the parse must succeed; otherwise the whole message must match, and the expected
  // parts above are not looked at.
  const char* error;
};

class ParseTargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseTargetTest, Parses) {
  const TargetCase& c = GetParam();
  auto parsed = ParseTarget(c.method, c.target);
  if (c.error) {
    // The streamed text is evaluated only when the assertion fails, that is when a value exists,
    // so reading the path here is valid; the success branch below reads error() under the opposite
    // condition.
    ASSERT_FALSE(parsed) << "path: " << parsed->path;
    EXPECT_EQ(parsed.error().message, c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->path, c.path);
  EXPECT_EQ(parsed->raw_path, c.raw_path);
  EXPECT_EQ(parsed->query, c.query);
  // Tells "/?" from "/", since both have an empty query.
  EXPECT_EQ(parsed->has_query, c.has_query);
  EXPECT_EQ(parsed->authority, c.authority);
}

// In origin_decoded the split at the first "?" comes before decoding: "/a%20b/%2F%25" becomes "/a
// b//%", while the query keeps "x=%zz" untouched, although the same escape in a path fails the
// parse. In absolute_only_credentials, "user@" is cut off first, and the empty host left over is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Targets, ParseTargetTest,
    testing::Values(TargetCase{"origin", "GET", "/a/b", "/a/b", "/a/b", "", false, "", nullptr},
                    TargetCase{"origin_decoded", "GET", "/a%20b/%2F%25?x=%zz", "/a b//%",
                               "/a%20b/%2F%25", "x=%zz", true, "", nullptr},
                    TargetCase{"plus_stays", "GET", "/a+b", "/a+b", "/a+b", "", false, "", nullptr},
                    TargetCase{"empty_query", "GET", "/?", "/", "/", "", true, "", nullptr},
                    TargetCase{"second_question_mark_in_query", "GET", "/p?a?b", "/p", "/p", "a?b",
                               true, "", nullptr},
                    TargetCase{"double_slash_is_a_path", "GET", "//host/p", "//host/p", "//host/p",
                               "", false, "", nullptr},
                    TargetCase{"asterisk", "OPTIONS", "*", "*", "*", "", false, "", nullptr},
                    TargetCase{"absolute", "GET", "http://example.test:8080/a%41?q", "/aA", "/a%41",
                               "q", true, "example.test:8080", nullptr},
                    TargetCase{"absolute_without_path", "GET", "https://example.test", "", "", "",
                               false, "example.test", nullptr},
                    TargetCase{"absolute_query_without_path", "GET", "http://h?x", "", "", "x",
                               true, "h", nullptr},
                    TargetCase{"absolute_drops_credentials", "GET", "http://user:pw@h/", "/", "/",
                               "", false, "h", nullptr},
                    TargetCase{"connect_authority", "CONNECT", "example.test:443", "", "", "",
                               false, "example.test:443", nullptr},
                    TargetCase{"connect_origin", "CONNECT", "/a/../b", "/a/../b", "/a/../b", "",
                               false, "", nullptr},
                    TargetCase{"bad_escape", "GET", "/a%zzb", "", "", "", false, "",
                               "invalid URL escape \"%zz\""},
                    TargetCase{"truncated_escape", "GET", "/a%4", "", "", "", false, "",
                               "invalid URL escape \"%4\""},
                    TargetCase{"relative", "GET", "a/b", "", "", "", false, "",
                               "invalid request target"},
                    TargetCase{"scheme_without_slashes", "GET", "mailto:x", "", "", "", false, "",
                               "invalid request target"},
                    TargetCase{"authority_form_outside_connect", "GET", "example.test:443", "", "",
                               "", false, "", "invalid request target"},
                    TargetCase{"absolute_bad_host", "GET", "http://a\"b/", "", "", "", false, "",
                               "invalid host in request target"},
                    TargetCase{"absolute_empty_host", "GET", "http:///", "", "", "", false, "",
                               "invalid host in request target"},
                    TargetCase{"absolute_only_credentials", "GET", "http://user@/x", "", "", "",
                               false, "", "invalid host in request target"},
                    TargetCase{"connect_bad_host", "CONNECT", "a<b:443", "", "", "", false, "",
                               "invalid request target"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ValidHostTest, AcceptsOnlyTheHostAlphabet) {
  // An empty host passes because there is no byte to refuse; ParseTarget rejects an empty one in
  // an absolute target by a check of its own.
  EXPECT_TRUE(ValidHost(""));
  EXPECT_TRUE(ValidHost("shop.example:8000"));
  EXPECT_TRUE(ValidHost("[::1]:80"));
  EXPECT_TRUE(ValidHost("a!$%&'()*+,-.:;=[]_~Z9"));
  // Bytes from 0x80 up are negative where char is signed, so they also exercise the cast to
  // unsigned char before the table lookup.
  for (char c : std::string(" \"#/<>?@\\^`{|}\x7f\x80\xff\t")) {
    EXPECT_FALSE(ValidHost(std::string("a") + c + "b")) << "byte " << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace web
