#include "web/message/request_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace web {
namespace {

using Known = RequestHeaders::Known;

TEST(RequestHeadersTest, KnowsItsNamesInAnyCaseAndNothingElse) {
  const std::pair<std::string_view, Known> cases[] = {
      {"Host", Known::kHost},
      {"HOST", Known::kHost},
      {"accept", Known::kAccept},
      {"Expect", Known::kExpect},
      {"Accept-Language", Known::kAcceptLanguage},
      {"If-Range", Known::kIfRange},
      {"IF-MATCH", Known::kIfMatch},
      {"Authorization", Known::kAuthorization},
      {"If-None-Match", Known::kIfNoneMatch},
      {"If-Modified-Since", Known::kIfModifiedSince},
      {"Transfer-Encoding", Known::kTransferEncoding},
      {"If-Unmodified-Since", Known::kIfUnmodifiedSince},
      {"Content-Length", Known::kContentLength},
      {"Proxy-Connection", Known::kProxyConnection},
      // Names of a known length that differ in a letter or in its case-less bytes.
      {"Hose", Known::kOther},
      {"ExpecT ", Known::kOther},
      {"Accepts", Known::kOther},
      {"If-Rangf", Known::kOther},
      {"Content_Length", Known::kOther},
      {"Accept-Languagf", Known::kOther},
      {"Host\r", Known::kOther},
      {"Hos\x14", Known::kOther},
      {"If-UnmodXfied-Since", Known::kOther},
      {"Transfer-EncodXng", Known::kOther},
      {"Accept-Langu@ge", Known::kOther},
      {"", Known::kOther},
      {"X-Forwarded-For", Known::kOther},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(RequestHeaders::KnownOf(name), want) << name;
}

// Lookups by name, of known fields and others, find the first field of the
// name whichever way the fields came, and a cleared list finds nothing.
TEST(RequestHeadersTest, FindsTheFirstFieldOfAName) {
  const std::string head =
      "Host: a.example\r\nX-Tag: 1\r\nhost: b.example\r\nx-tag: 2\r\nRange:\r\n";
  const std::string_view bytes = head;
  RequestHeaders fields;
  fields.AddView(bytes.substr(0, 4), bytes.substr(6, 9));
  fields.Add("X-Tag", "1");
  fields.AddView(bytes.substr(bytes.find("host"), 4), bytes.substr(bytes.find("b.ex"), 9));
  fields.Add("x-tag", "2");
  fields.Add("Range", "");

  EXPECT_EQ(fields.Get("HOST"), "a.example");
  EXPECT_EQ(fields.Find(Known::kHost), "a.example");
  EXPECT_TRUE(fields.Repeated(Known::kHost));
  EXPECT_EQ(fields.Get("X-TAG"), "1");
  // An empty value is a value.
  EXPECT_EQ(fields.Find("range"), "");
  EXPECT_TRUE(fields.HasConditionOrRange());
  EXPECT_FALSE(fields.Repeated(Known::kRange));
  EXPECT_FALSE(fields.Has("Accept"));
  EXPECT_FALSE(fields.Has("X-Other"));
  EXPECT_EQ(fields.Get("Accept"), "");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields.fields()[2], RequestHeaders::Field("host", "b.example"));

  fields.Clear();
  EXPECT_TRUE(fields.empty());
  EXPECT_FALSE(fields.Has("Host"));
  EXPECT_FALSE(fields.Repeated(Known::kHost));
  EXPECT_FALSE(fields.HasConditionOrRange());
  fields.Add("If-Whatever", "x");
  EXPECT_TRUE(fields.HasConditionOrRange());
}

// A copy holds its own bytes: it outlives the bytes the original viewed,
// and a move keeps the bytes the list copied itself.
TEST(RequestHeadersTest, ACopyOutlivesTheBytesItWasMadeFrom) {
  RequestHeaders copy;
  RequestHeaders moved;
  {
    std::string bytes = "Accept: text/html";
    RequestHeaders fields;
    fields.AddView(std::string_view(bytes).substr(0, 6), std::string_view(bytes).substr(8));
    for (int i = 0; i < 40; ++i) fields.Add("X-N", std::string(i, 'n'));
    copy = fields;
    RequestHeaders owned;
    owned.Add("Accept-Language", "it");
    moved = std::move(owned);
    bytes.assign(bytes.size(), '#');
  }
  EXPECT_EQ(copy.Get("accept"), "text/html");
  EXPECT_EQ(copy.size(), 41u);
  EXPECT_EQ(copy.fields()[40].second, std::string(39, 'n'));
  EXPECT_EQ(moved.Get("Accept-Language"), "it");
}

}  // namespace
}  // namespace web
