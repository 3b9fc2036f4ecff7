/*
 * Checks file replies made from real files in a temporary folder, comparing status, header lines
 * and body as exact text. A test writes its files with a chosen modification time, builds a
 * request, runs it through ServeFile, ServeFileAt or ServeStatic into a ResponseWriter, and
 * finishes the writer where it needs the completed headers. What the writer then holds is
 * flattened into strings, file ranges being read back from disk, so a reply sent from a file and
 * one sent from memory compare alike. Replies that depend on the time are made as of a given
 * clock, or are bracketed by two readings of the real one. Most rules are tables of cases over one
 * small file, whose contents show which bytes were sent.
 */
#include "web/serve/serve_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tests/support/assets_tree.h"
#include "tests/support/kept_file.h"
#include "web/message/http_date.h"
#include "web/message/sniff.h"
#include "web/serve/mime_types.h"
#include "web/serve/serve_file_internal.h"

namespace web {
namespace {

namespace fs = std::filesystem;

// Lies in the past and is not zero, so replies made by the real clock give it unchanged as
// Last-Modified, and the expected header text can be a constant.
constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Has the same value as k2100, which is declared only further down, after the kept-file test that
// needs such a date. Both are in one namespace, so the names must differ.
constexpr time_t k2100Later = 4102444800;  // Fri, 01 Jan 2100 00:00:00 GMT

// A temporary folder of files with known contents and modification times.
class AssetsTree : public testing::Test {
 protected:
  // The time is set after the contents, since writing the file would move its modification time to
  // the present. Nanoseconds are zero because HTTP dates hold whole seconds. Putting the same name
  // again stands for a rewrite of the file, with a date that the test picks.
  std::string Put(const std::string& rel, std::string_view content, time_t mtime = kMtime) {
    fs::path p = tree_.Write(rel, content);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p.string();
  }

  // Must stay declared before root_, which is bound to this object's path: members are initialized
  // in the order of their declaration.
  test_support::AssetsTree tree_;
  const fs::path& root_ = tree_.path();
};

// Fields are added one by one, so a name given twice makes two header lines, which the If-Match
// and If-None-Match cases over two lines depend on. The escaped path starts as a copy of the plain
// one; a test whose path needs escaping sets raw_path afterwards.
Request MakeRequest(std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_path = r.path;
  for (auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

// The header fields after completion, one "Name: value\n" line each.
std::string HeaderLines(const ResponseWriter& w) {
  // Keeps the order of the fields, so a comparison with this text also fails when the same fields
  // come in another order.
  std::string out;
  for (const auto& [name, value] : w.header().fields()) out += name + ": " + value + "\n";
  return out;
}

// The body as the server would send it, file ranges read back.
std::string BodyBytes(const ResponseWriter& w) {
  // A body is a list of pieces, each either bytes in memory or a range of an open file; they are
  // joined in order. The range is read with pread, which leaves the descriptor's own position
  // alone, so a handle shared by several replies is not disturbed. A short read fails the test
  // through the length check.
  std::string out;
  for (const auto& piece : w.body()) {
    if (const auto* bytes = std::get_if<std::string>(&piece)) {
      out += *bytes;
      continue;
    }
    const auto& range = std::get<FileRange>(piece);
    std::string chunk(range.length, '\0');
    EXPECT_EQ(
        ::pread(range.file->fd(), chunk.data(), chunk.size(), static_cast<off_t>(range.offset)),
        static_cast<ssize_t>(chunk.size()));
    out += chunk;
  }
  return out;
}

// Holds copies only, so it outlives the writer and the file handle in it. The rewrite test needs
// that: it keeps one reply while the file under it is replaced.
struct Reply {
  int status;
  std::string headers;
  std::string body;
};

// Finish has to run before the headers are read, because it is what adds Content-Length. It is not
// told of a HEAD request here, so the body stays in the writer for such a request too.
Reply Serve(const Request& r, const std::string& path) {
  ResponseWriter w;
  ServeFile(w, r, path);
  w.Finish();
  return {w.status(), HeaderLines(w), BodyBytes(w)};
}

// The fields of an error reply up to its Content-Length. Tests append that line and compare the
// whole, which also shows that no Last-Modified or Accept-Ranges is left in an error.
const std::string kPlainErrorHeaders =
    "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";

using ServeFileTest = AssetsTree;

TEST_F(ServeFileTest, SendsWholeFileWithHeaders) {
  const std::string path = Put("page.html", "hello");
  // The expected type is asked of TypeByExtension instead of being spelled out, so the test
  // follows the type table. Content-Length stands last because Finish adds it after the fields
  // that ServeFile sets.
  const std::string want =
      std::string("Last-Modified: ") + kMtimeText +
      "\nAccept-Ranges: bytes\nContent-Type: " + std::string(TypeByExtension(".html")) +
      "\nContent-Length: 5\n";
  Reply get = Serve(MakeRequest("GET", "/"), path);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers, want);
  EXPECT_EQ(get.body, "hello");

  // HEAD gets the same header fields; the server drops the body.
  Reply head = Serve(MakeRequest("HEAD", "/"), path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, want);
}

// The reply as it goes out, but for the fields the sender adds (Connection,
// and Date where the reply has none): status line, field lines and body. `used_ready` tells
// whether the reply came with a head made ahead.
std::string WireBytes(ResponseWriter& w, bool head_only, bool& used_ready) {
  // The head is rebuilt through WriteHeadLines whether or not a ready one exists, so both kinds of
  // reply are compared in the same form. Where there is a ready head, the rebuilt lines must equal
  // it byte for byte. The buffer is sized by HeadLinesSize first, as WriteHeadLines gets only a
  // bare pointer.
  w.Finish(head_only);
  used_ready = w.ready_head() != nullptr;
  std::string head = used_ready ? *w.ready_head() : "";
  // Taken apart into fields, a ready head gives its own lines again.
  std::string lines(HeadLinesSize(w), '\0');
  WriteHeadLines(w, lines.data());
  if (used_ready) {
    EXPECT_EQ(lines, head);
  }
  return lines + "\r\n" + (head_only ? "" : BodyBytes(w));
}

// A file the thread keeps is sent with a head made once for it; every reply
// is the same, byte for byte, as the one made field by field from a handle
// of its own, whatever the request asks.
TEST_F(ServeFileTest, AKeptFileIsSentAsAFreshHandleWouldBe) {
  // The underscore keeps the name apart from web::File, which the same test body uses to make a
  // fresh handle; a local struct called File would hide it.
  struct File_ {
    const char* name;
    time_t mtime;
    bool ready;  // whether its whole-file replies come with a head made ahead
  };
  const File_ files[] = {
      {"page.html", kMtime, true},        {"style.css", kMtime, true},
      {"noextension", kMtime, true},       // its type sniffed
      {"future.html", k2100Later, false},  // Last-Modified follows the clock
      {"epoch.html", 0, false},            // no Last-Modified
  };
  struct Ask {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> fields;
    bool whole;  // answered with the whole file
  };
  // One minute older than the dated files, which serves two cases: as If-Modified-Since it means
  // the file has changed since, and as If-Range it differs from the file's date, so the range is
  // dropped. Both then end in the whole file.
  const std::string old_date = FormatHttpDate(kMtime - 60);
  const Ask asks[] = {
      {"get", "GET", {}, true},
      {"head", "HEAD", {}, true},
      {"modified since an older date", "GET", {{"If-Modified-Since", old_date}}, true},
      {"not modified", "GET", {{"If-Modified-Since", kMtimeText}}, false},
      {"range", "GET", {{"Range", "bytes=0-3"}}, false},
      {"range under a stale If-Range",
       "GET",
       {{"Range", "bytes=0-3"}, {"If-Range", old_date}},
       true},
      {"post", "POST", {}, true},
  };
  for (const File_& f : files) Put(f.name, "<!DOCTYPE html><p>a page of a few bytes</p>", f.mtime);
  for (const File_& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = (root_ / f.name).string();
    // A null handle would make ServeFileAt open the path itself, and the check for a ready head
    // would no longer be about this handle. Hence the assertion that stops the test.
    std::shared_ptr<File> kept = test_support::KeptHandle(path);
    ASSERT_NE(kept, nullptr);
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.name);
      const Request r = MakeRequest(ask.method, "/" + std::string(f.name), ask.fields);
      const bool head_only = std::string_view(ask.method) == "HEAD";
      // Read once and given to both the fresh and the kept replies. For the file dated 2100 the
      // clock goes into Date and Last-Modified, and two readings could fall in different seconds
      // and make equal replies differ.
      const auto now = static_cast<int64_t>(std::time(nullptr));
      bool ready = false;
      ResponseWriter fresh;
      // The handle is built straight from a descriptor and not through File::Open, so it is not
      // the kept one and its reply must come without a ready head. Its bytes are the standard that
      // the kept replies are held to.
      internal::ServeFileAt(fresh, r, path,
                            std::make_shared<File>(::open(path.c_str(), O_RDONLY), path), now);
      const std::string want = WireBytes(fresh, head_only, ready);
      EXPECT_FALSE(ready);
      // The first reply from the kept handle may make its head, the second
      // finds it made.
      for (int i = 0; i < 2; ++i) {
        ResponseWriter w;
        internal::ServeFileAt(w, r, path, kept, now);
        EXPECT_EQ(WireBytes(w, head_only, ready), want);
      }
      // After the loop `ready` holds the answer of the second pass, the only one that is certain
      // to find a head already made. A 304 or a 206 must not use the whole-file head, and a file
      // whose date depends on the clock, or that has none, must not get one.
      EXPECT_EQ(ready, f.ready && ask.whole);
    }
  }
}

// A modification time of zero counts as no date at all. The condition names that very second, so
// if the file were treated as dated the reply would be 304 instead of 200.
TEST_F(ServeFileTest, NoLastModifiedAtTheEpoch) {
  const std::string path = Put("page.html", "hello", 0);
  Reply reply = Serve(
      MakeRequest("GET", "/", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}), path);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers, "Accept-Ranges: bytes\nContent-Type: " +
                               std::string(TypeByExtension(".html")) + "\nContent-Length: 5\n");
}

TEST_F(ServeFileTest, ContentTypeByExtensionElseSniffed) {
  // An unknown extension is sniffed from the first 512 bytes only, even for a range.
  std::string head = "\x89PNG\r\n\x1a\n" + std::string(504, 'p');
  // The PNG signature is 8 bytes, so `head` is 8 + 504 = 512 bytes and the file 612. The range
  // from byte 600 therefore lies wholly past the sniffed part, and a type taken from the bytes
  // actually sent would come out different. In the first three cases the extension wins although
  // the contents look like an image.
  std::string long_file = head + std::string(100, 't');
  const std::pair<std::string, std::string> cases[] = {
      {"a.css", std::string(TypeByExtension(".css"))},
      {"a.JS", std::string(TypeByExtension(".js"))},
      {"a.svg", std::string(TypeByExtension(".svg"))},
      {"a.weird-ext", std::string(DetectContentType(head))},
      {"noext", std::string(DetectContentType(head))},
  };
  for (const auto& [name, want] : cases) {
    const std::string path = Put(name, long_file);
    for (const char* range : {"", "bytes=600-"}) {
      ResponseWriter w;
      ServeFile(w, MakeRequest("GET", "/", {{"Range", range}}), path);
      EXPECT_EQ(w.header().Get("Content-Type"), want) << name << " " << range;
    }
  }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores,
// and must be unique within its suite.
struct ConditionalCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int want;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct. The other case types have one for the same
// reason.
void PrintTo(const ConditionalCase& c, std::ostream* os) { *os << c.name; }

class ConditionalTest : public AssetsTree, public testing::WithParamInterface<ConditionalCase> {};

TEST_P(ConditionalTest, Status) {
  const ConditionalCase& c = GetParam();
  const std::string path = Put("page.html", "hello");
  Reply reply = Serve(MakeRequest(c.method, "/", c.headers), path);
  EXPECT_EQ(reply.status, c.want);
  // The header text is compared whole, so it also says what must be absent: a 304 keeps the date
  // but no content type or length, while a 412 drops the date and says that its body is empty. For
  // the other statuses the body shows that the full file was sent.
  if (c.want == 304) {
    EXPECT_EQ(reply.headers, std::string("Last-Modified: ") + kMtimeText + "\n");
    EXPECT_EQ(reply.body, "");
  } else if (c.want == 412) {
    EXPECT_EQ(reply.headers, "Content-Length: 0\n");
    EXPECT_EQ(reply.body, "");
  } else {
    EXPECT_EQ(reply.body, "hello");
  }
}

// One second to either side of kMtime, the smallest step an HTTP date can express, so an
// off-by-one in a comparison shows.
const char* const kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
const char* const kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// The pairs of conditions pin the order of judging: If-Match, then If-Unmodified-Since only
// without If-Match, then If-None-Match, then If-Modified-Since only without If-None-Match, and
// Range last. For instance, a GET with a star in If-None-Match alone gives 304, but with a failing
// If-Unmodified-Since beside it the answer is 412. A date that cannot be parsed counts as not
// sent. If-Modified-Since applies to GET and HEAD only, whereas the other three conditions bind
// POST as well.
INSTANTIATE_TEST_SUITE_P(
    Preconditions, ConditionalTest,
    testing::Values(
        ConditionalCase{"ModifiedSinceSame", "GET", {{"If-Modified-Since", kMtimeText}}, 304},
        ConditionalCase{"ModifiedSinceLater", "GET", {{"If-Modified-Since", kAfter}}, 304},
        ConditionalCase{"ModifiedSinceRfc850",
                        "GET",
                        {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
                        304},
        ConditionalCase{"ModifiedSinceEarlier", "GET", {{"If-Modified-Since", kBefore}}, 200},
        ConditionalCase{"ModifiedSinceHead", "HEAD", {{"If-Modified-Since", kMtimeText}}, 304},
        ConditionalCase{"ModifiedSincePostIgnored", "POST", {{"If-Modified-Since", kAfter}}, 200},
        ConditionalCase{
            "ModifiedSinceUnparsable", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
        ConditionalCase{"NoneMatchStar", "GET", {{"If-None-Match", "*"}}, 304},
        ConditionalCase{"NoneMatchStarInList", "HEAD", {{"If-None-Match", "\"a\", *"}}, 304},
        // Other methods fail the precondition where GET and HEAD get 304.
        ConditionalCase{"NoneMatchStarPost", "POST", {{"If-None-Match", "*"}}, 412},
        ConditionalCase{"NoneMatchStarPut", "PUT", {{"If-None-Match", "*"}}, 412},
        ConditionalCase{
            "NoneMatchStarInListDelete", "DELETE", {{"If-None-Match", "\"a\", *"}}, 412},
        ConditionalCase{"NoneMatchStarSecondLinePatch",
                        "PATCH",
                        {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}},
                        412},
        ConditionalCase{"NoneMatchStarBeatsModifiedSincePost",
                        "POST",
                        {{"If-None-Match", "*"}, {"If-Modified-Since", kBefore}},
                        412},
        ConditionalCase{"MatchStarThenNoneMatchStarPut",
                        "PUT",
                        {{"If-Match", "*"}, {"If-None-Match", "*"}},
                        412},
        // No entity tag is ever sent, so no tag in the list can match.
        ConditionalCase{"NoneMatchTagPost", "POST", {{"If-None-Match", "\"a\", W/\"b\""}}, 200},
        ConditionalCase{"NoneMatchStarInsideTagPost", "POST", {{"If-None-Match", "\"*\""}}, 200},
        ConditionalCase{"NoneMatchTagOverridesDate",
                        "GET",
                        {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kMtimeText}},
                        200},
        ConditionalCase{"MatchStar", "GET", {{"If-Match", "*"}}, 200},
        ConditionalCase{"MatchTag", "GET", {{"If-Match", "\"a\""}}, 412},
        ConditionalCase{"MatchTagPost", "POST", {{"If-Match", "\"a\""}}, 412},
        ConditionalCase{
            "MatchTagThenStarLine", "GET", {{"If-Match", "\"a\""}, {"If-Match", "*"}}, 200},
        ConditionalCase{"UnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kBefore}}, 412},
        ConditionalCase{"UnmodifiedSinceSame", "GET", {{"If-Unmodified-Since", kMtimeText}}, 200},
        ConditionalCase{"UnmodifiedSincePost", "POST", {{"If-Unmodified-Since", kBefore}}, 412},
        ConditionalCase{"UnmodifiedSinceUnparsable", "GET", {{"If-Unmodified-Since", "no"}}, 200},
        ConditionalCase{"MatchStarSkipsUnmodifiedSince",
                        "GET",
                        {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
                        200},
        ConditionalCase{"UnmodifiedSinceBeforeNoneMatch",
                        "GET",
                        {{"If-Unmodified-Since", kBefore}, {"If-None-Match", "*"}},
                        412},
        ConditionalCase{"NotModifiedBeatsRange",
                        "GET",
                        {{"If-Modified-Since", kMtimeText}, {"Range", "bytes=0-1"}},
                        304}),
    [](const auto& p) { return std::string(p.param.name); });

// Files dated ahead of the clock: the reply gives its own Date as their
// Last-Modified, and judges every date condition against that.
constexpr time_t k2100 = 4102444800;  // Fri, 01 Jan 2100 00:00:00 GMT
// Lies between kMtime and k2100, so as of this clock a file with the first date is in the past and
// one with the second is ahead.
constexpr int64_t kNow = 1700000000;  // the clock, for the replies made as of a chosen time
const std::string kNowText = FormatHttpDate(kNow);
const std::string kBeforeNowText = FormatHttpDate(kNow - 1);
const char* const k2100Text = "Fri, 01 Jan 2100 00:00:00 GMT";

// Passes a null file, so the path is opened anew on each call and a rewrite made between two calls
// is seen.
Reply ServeAt(const Request& r, const std::string& path, int64_t now) {
  ResponseWriter w;
  internal::ServeFileAt(w, r, path, nullptr, now);
  w.Finish();
  return {w.status(), HeaderLines(w), BodyBytes(w)};
}

// The value of header `name` in `reply`, or "" when it has none.
std::string Field(const Reply& reply, const std::string& name) {
  // The colon and space are part of what is matched, so a name that merely begins with `name` is
  // not taken for it. The walk relies on the newline that HeaderLines puts after each field:
  // without one, find would give npos and `at` would wrap round to the start.
  const std::string prefix = name + ": ";
  for (size_t at = 0; at < reply.headers.size();) {
    const size_t end = reply.headers.find('\n', at);
    const std::string line = reply.headers.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  return "";
}

using FutureDateTest = AssetsTree;

TEST_F(FutureDateTest, LastModifiedIsTheReplysOwnDate) {
  const std::string path = Put("page.html", "hello", k2100);
  // The real clock may move on during the call, so the date sent is only required to lie between
  // the readings before and after it. An exact comparison would fail now and then, at the turn of
  // a second.
  const auto before = static_cast<int64_t>(std::time(nullptr));
  Reply reply = Serve(MakeRequest("GET", "/"), path);
  const auto after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(reply.status, 200);
  const std::string date = Field(reply, "Date");
  EXPECT_EQ(Field(reply, "Last-Modified"), date);
  const std::optional<int64_t> sent = ParseHttpDate(date);
  ASSERT_TRUE(sent) << reply.headers;
  EXPECT_GE(*sent, before);
  EXPECT_LE(*sent, after);
}

// A client keeps the Last-Modified of each full reply and sends it back as
// If-Modified-Since. Each rewrite, dated ahead of the clock again or by the
// clock, is sent to it; only the file it holds is "not modified".
TEST_F(FutureDateTest, AClientThatKeptTheDateGetsEveryRewrite) {
  const std::string path = Put("page.html", "first", k2100);
  Reply first = ServeAt(MakeRequest("GET", "/"), path, kNow);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Field(first, "Last-Modified"), kNowText);
  EXPECT_EQ(Field(first, "Date"), kNowText);

  // Plays the client: it sends back exactly the Last-Modified text it was given, so the test
  // covers what the server wrote as well as how it reads it.
  auto revalidate = [&](const Reply& kept, int64_t now) {
    return ServeAt(MakeRequest("GET", "/", {{"If-Modified-Since", Field(kept, "Last-Modified")}}),
                   path, now);
  };
  Reply same = revalidate(first, kNow);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.headers, "Last-Modified: " + kNowText + "\nDate: " + kNowText + "\n");

  struct Rewrite {
    const char* name;
    std::string content;
    time_t mtime;
    int64_t now;
  };
  // Each rewrite must get a sent date later than the one the client holds. The client starts with
  // kNow; the second file, dated 2100, is sent as kNow + 1, the third as kNow + 2, and the fourth
  // with its own date, kNow + 3. The first rewrite has the same modification time as the file it
  // replaces, so only the clock tells them apart. The rows build on one another and must stay in
  // this order.
  const Rewrite rewrites[] = {
      {"SameFutureDate", "second", k2100, kNow + 1},
      {"EarlierFutureDate", "third", k2100 - 86400, kNow + 2},
      {"DatedByTheClock", "fourth", kNow + 3, kNow + 4},
  };
  Reply kept = first;
  for (const Rewrite& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.name);
    Put("page.html", rewrite.content, rewrite.mtime);
    Reply reply = revalidate(kept, rewrite.now);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, rewrite.content);
    // The type is spelled out because time_t and int64_t need not be the same type, and std::min
    // cannot deduce one from two.
    const int64_t sent = std::min<int64_t>(rewrite.mtime, rewrite.now);
    EXPECT_EQ(Field(reply, "Last-Modified"), FormatHttpDate(sent));
    kept = reply;
  }
  // The file now has an ordinary date in the past, kNow + 3, which the client holds, so time
  // passing alone does not make it modified.
  EXPECT_EQ(revalidate(kept, kNow + 5).status, 304);
}

struct FutureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
};

void PrintTo(const FutureCase& c, std::ostream* os) { *os << c.name; }

class FutureDateConditionTest : public AssetsTree,
                                public testing::WithParamInterface<FutureCase> {};

// The file is dated 2100 and the reply made as of kNow.
TEST_P(FutureDateConditionTest, JudgedAgainstTheDateSent) {
  const FutureCase& c = GetParam();
  // Ten different digits, so the body tells which bytes were sent: the range 2-4 is "234".
  const std::string path = Put("page.html", "0123456789", k2100);
  Reply reply = ServeAt(MakeRequest("GET", "/", c.headers), path, kNow);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  // A 412 carries no Last-Modified, so there is no date to compare.
  if (c.status != 412) {
    EXPECT_EQ(Field(reply, "Last-Modified"), kNowText);
  }
}

// If-Range holds only for the very date that was sent: kNow gives the range as 206, while the
// file's own 2100 date gives the whole file. The If-Unmodified-Since cases show that the file
// counts as modified at kNow, not in 2100, since a condition of kNow passes and one second less
// fails.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FutureDateConditionTest,
    testing::Values(
        FutureCase{"ModifiedSinceSent", {{"If-Modified-Since", kNowText}}, 304, ""},
        FutureCase{
            "ModifiedSinceEarlier", {{"If-Modified-Since", kBeforeNowText}}, 200, "0123456789"},
        // The file's own date, as a client may have kept it: later than the
        // clock, so no reply gave it, and ignored.
        FutureCase{"ModifiedSinceFileDate", {{"If-Modified-Since", k2100Text}}, 200, "0123456789"},
        FutureCase{"UnmodifiedSinceSent", {{"If-Unmodified-Since", kNowText}}, 200, "0123456789"},
        FutureCase{"UnmodifiedSinceEarlier", {{"If-Unmodified-Since", kBeforeNowText}}, 412, ""},
        FutureCase{"IfRangeSent", {{"Range", "bytes=2-4"}, {"If-Range", kNowText}}, 206, "234"},
        FutureCase{"IfRangeFileDate",
                   {{"Range", "bytes=2-4"}, {"If-Range", k2100Text}},
                   200,
                   "0123456789"}),
    [](const auto& p) { return std::string(p.param.name); });

// An If-Modified-Since later than the clock is ignored for any file: a client
// that kept the 2100 date of a page since replaced by an older one is sent it.
TEST_F(FutureDateTest, ModifiedSinceLaterThanTheClockIsIgnored) {
  const std::string path = Put("page.html", "hello");
  EXPECT_EQ(ServeAt(MakeRequest("GET", "/", {{"If-Modified-Since", k2100Text}}), path, kNow).status,
            200);
  // The limit itself still counts: a date equal to the clock is honoured, and as the file is from
  // 1994 the reply is 304. Only a date past the clock is dropped.
  EXPECT_EQ(ServeAt(MakeRequest("GET", "/", {{"If-Modified-Since", kNowText}}), path, kNow).status,
            304);
}

struct RangeReplyCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string content_range;  // "" when absent
  std::string body;
};

void PrintTo(const RangeReplyCase& c, std::ostream* os) { *os << c.name; }

class RangeReplyTest : public AssetsTree, public testing::WithParamInterface<RangeReplyCase> {};

TEST_P(RangeReplyTest, Reply) {
  const RangeReplyCase& c = GetParam();
  const std::string path = Put("file.txt", "0123456789");
  ResponseWriter w;
  ServeFile(w, MakeRequest(c.method, "/", c.headers), path);
  w.Finish();
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.header().Get("Content-Range"), c.content_range);
  EXPECT_EQ(BodyBytes(w), c.body);
  EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(c.body.size()));
  // The body of a 416 is an error text and not the file, so the file's date must not go out with
  // it.
  if (c.status == 416) {
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.header().Has("Last-Modified"));
  } else {
    // The type table may not know ".txt". The expectation then falls back to sniffing, the same
    // choice the server makes.
    EXPECT_EQ(w.header().Get("Content-Type"), TypeByExtension(".txt").empty()
                                                  ? DetectContentType("0123456789")
                                                  : TypeByExtension(".txt"));
    EXPECT_EQ(w.header().Get("Accept-Ranges"), "bytes");
  }
}

// The file has 10 bytes, numbered 0 to 9. The suffix -3 starts at 10 - 3 = 7, and an end of 99 is
// clipped to 9. The ranges 0-7 and 2-9 add up to 16 bytes, more than the file, so the whole file
// is sent. A start of 10 is one past the last byte and a suffix of 0 selects nothing; both give
// 416 with the size in Content-Range, which a malformed range does not get. A failed If-Range
// drops the Range before it is parsed, so even a malformed one gives 200.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeReplyTest,
    testing::Values(
        RangeReplyCase{"Single", "GET", {{"Range", "bytes=2-5"}}, 206, "bytes 2-5/10", "2345"},
        RangeReplyCase{"OpenEnded", "GET", {{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
        RangeReplyCase{"Suffix", "GET", {{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
        RangeReplyCase{
            "SuffixBeyondSize", "GET", {{"Range", "bytes=-50"}}, 206, "bytes 0-9/10", "0123456789"},
        RangeReplyCase{"ClippedEnd", "GET", {{"Range", "bytes=8-99"}}, 206, "bytes 8-9/10", "89"},
        RangeReplyCase{
            "ExceedingSumSendsAll", "GET", {{"Range", "bytes=0-7,2-9"}}, 200, "", "0123456789"},
        RangeReplyCase{"OtherUnitIgnored", "GET", {{"Range", "lines=1-2"}}, 200, "", "0123456789"},
        RangeReplyCase{"HeadIgnoresRange", "HEAD", {{"Range", "bytes=2-5"}}, 200, "", "0123456789"},
        RangeReplyCase{"PostIgnoresRange", "POST", {{"Range", "bytes=2-5"}}, 200, "", "0123456789"},
        RangeReplyCase{"IfRangeSameDate",
                       "GET",
                       {{"Range", "bytes=2-5"}, {"If-Range", kMtimeText}},
                       206,
                       "bytes 2-5/10",
                       "2345"},
        RangeReplyCase{"IfRangeOtherDate",
                       "GET",
                       {{"Range", "bytes=2-5"}, {"If-Range", kAfter}},
                       200,
                       "",
                       "0123456789"},
        RangeReplyCase{"IfRangeEntityTag",
                       "GET",
                       {{"Range", "bytes=2-5"}, {"If-Range", "\"x\""}},
                       200,
                       "",
                       "0123456789"},
        RangeReplyCase{"IfRangeSkipsMalformedRange",
                       "GET",
                       {{"Range", "bytes=x"}, {"If-Range", "\"x\""}},
                       200,
                       "",
                       "0123456789"},
        RangeReplyCase{"Malformed", "GET", {{"Range", "bytes=5-2"}}, 416, "", "invalid range\n"},
        RangeReplyCase{"Unsatisfiable",
                       "GET",
                       {{"Range", "bytes=10-"}},
                       416,
                       "bytes */10",
                       "invalid range: failed to overlap\n"},
        RangeReplyCase{"ZeroSuffix",
                       "GET",
                       {{"Range", "bytes=-0"}},
                       416,
                       "bytes */10",
                       "invalid range: failed to overlap\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// With no bytes no range could be satisfied, so Range is not looked at, not even for its syntax.
// Otherwise these requests would end in 416.
TEST_F(ServeFileTest, EmptyFileIgnoresRange) {
  const std::string path = Put("empty.txt", "");
  for (const char* range : {"bytes=0-5", "bytes=-1", "bytes=x"}) {
    ResponseWriter w;
    ServeFile(w, MakeRequest("GET", "/", {{"Range", range}}), path);
    w.Finish();
    EXPECT_EQ(w.status(), 200) << range;
    EXPECT_EQ(w.header().Get("Content-Length"), "0") << range;
    EXPECT_FALSE(w.header().Has("Content-Range")) << range;
  }
}

// Splits a multipart/byteranges body into its parts' header blocks and data,
// checking the framing exactly.
std::vector<std::pair<std::string, std::string>> SplitParts(const std::string& body,
                                                            const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  // The opening delimiter has no line break before it, while the later ones begin with one that
  // belongs to the delimiter and not to the part's data.
  const std::string first = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary + "\r\n";
  const std::string last = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body.substr(0, first.size()), first);
  EXPECT_TRUE(body.ends_with(last));
  size_t pos = first.size();
  while (pos < body.size()) {
    size_t blank = body.find("\r\n\r\n", pos);
    // The usual way out of the loop. The closing delimiter is two bytes longer than `next`, so
    // after the last part `pos` stands two bytes before the end of the body, where no blank line
    // can follow.
    if (blank == std::string::npos) break;
    // Takes in the line break of the last field but not the empty line, so the block compares with
    // field lines that each end in their own line break.
    std::string head = body.substr(pos, blank + 2 - pos);
    size_t data = blank + 4;
    size_t end = body.find(next, data);
    // The last part is followed by the closing delimiter, which `next` does not match, so its data
    // ends where that delimiter begins.
    if (end == std::string::npos) end = body.size() - last.size();
    parts.emplace_back(head, body.substr(data, end - data));
    pos = end + next.size();
  }
  return parts;
}

TEST_F(ServeFileTest, SeveralRangesAsMultipart) {
  const std::string path = Put("file.txt", "0123456789");
  const std::string type(TypeByExtension(".txt").empty() ? DetectContentType("0123456789")
                                                         : TypeByExtension(".txt"));
  // Overlapping ranges are sent as asked, as long as they add up to no more than the file.
  ResponseWriter w;
  // The four ranges hold 2 + 3 + 3 + 1 = 9 bytes, within the 10 of the file, so they are sent as
  // parts although 3-5 and 4-6 overlap. The suffix -1 comes back as 9-9. The space after the first
  // comma must be accepted.
  ServeFile(w, MakeRequest("GET", "/", {{"Range", "bytes=0-1, 3-5,4-6,-1"}}), path);
  w.Finish();
  EXPECT_EQ(w.status(), 206);
  const std::string content_type(w.header().Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
  // The boundary differs from reply to reply, so it is read from the header before the body can be
  // split.
  const std::string boundary = content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 32u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string body = BodyBytes(w);
  // The length covers the delimiters and the part headers too, not just the 9 bytes of file data.
  EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(body.size()));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type: " + type + "\r\nContent-Range: bytes 0-1/10\r\n", "01"},
      {"Content-Type: " + type + "\r\nContent-Range: bytes 3-5/10\r\n", "345"},
      {"Content-Type: " + type + "\r\nContent-Range: bytes 4-6/10\r\n", "456"},
      {"Content-Type: " + type + "\r\nContent-Range: bytes 9-9/10\r\n", "9"},
  };
  EXPECT_EQ(SplitParts(body, boundary), want);

  // Each reply draws a fresh boundary.
  ResponseWriter again;
  ServeFile(again, MakeRequest("GET", "/", {{"Range", "bytes=0-1,3-4"}}), path);
  EXPECT_NE(again.header().Get("Content-Type"), content_type);
}

TEST_F(ServeFileTest, PathGuards) {
  const std::string path = Put("page.html", "hello");
  struct Case {
    const char* path;
    const char* query;
    int status;
    const char* location;
    const char* body;
  };
  // The same file is served throughout; the request path only decides about refusal and redirect.
  // A backslash separates segments just as a slash does when ".." is looked for, yet dots inside a
  // longer segment, as in "a..b", are allowed. The redirect needs a whole last segment
  // "index.html", so "/xindex.html" is served, and the query is carried over to the new location.
  const Case cases[] = {
      {"/a\\..\\b", "", 400, "", "invalid URL path\n"},
      {"/..\\x", "", 400, "", "invalid URL path\n"},
      {"/a\\..", "", 400, "", "invalid URL path\n"},
      {"/a..b\\..c", "", 200, "", "hello"},
      {"/index.html", "", 301, "./", ""},
      {"/x/index.html", "a=1&b", 301, "./?a=1&b", ""},
      {"/xindex.html", "", 200, "", "hello"},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest("GET", c.path);
    r.query = c.query;
    r.has_query = *c.query != '\0';
    Reply reply = Serve(r, path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    ResponseWriter w;
    ServeFile(w, r, path);
    EXPECT_EQ(w.header().Get("Location"), c.location) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST_F(ServeFileTest, ErrorMapping) {
  const std::string file = Put("page.html", "hello");
  fs::create_directories(root_ / "folder");
  struct Case {
    std::string path;
    int status;
    const char* body;
  };
  // The second path treats a file as a folder, and the third names a folder where a file is
  // wanted; both count as not found. The last name has 300 characters, more than common file
  // systems allow for one name, and that error is neither a missing file nor a refusal, so it
  // becomes 500.
  const Case cases[] = {
      {(root_ / "missing.html").string(), 404, "404 page not found\n"},
      {file + "/inside.html", 404, "404 page not found\n"},
      {(root_ / "folder").string(), 404, "404 page not found\n"},
      {(root_ / std::string(300, 'n')).string(), 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    Reply reply = Serve(MakeRequest("GET", "/"), c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.headers, kPlainErrorHeaders + "Content-Length: " +
                                 std::to_string(std::string_view(c.body).size()) + "\n");
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ServeFileTest, NoPermissionIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const std::string file = Put("secret.html", "hello");
  fs::permissions(file, fs::perms::none);
  Reply reply = Serve(MakeRequest("GET", "/"), file);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "403 Forbidden\n");
}

// The static file server over a folder, as "/src/" of a page folder.
class ServeStaticTest : public AssetsTree {
 protected:
  // "secret" lies beside src, outside the folder that is served, so its text in a body would show
  // that a path got out of the root. "bare" has no index page, and "we ird?.css" has characters
  // that must be escaped in a URL.
  void SetUp() override {
    AssetsTree::SetUp();
    Put("src/style.css", "body{}");
    Put("src/index.html", "root index");
    Put("src/img/index.html", "img index");
    Put("src/img/logo.png", "png");
    Put("src/we ird?.css", "odd");
    Put("secret", "outside");
    fs::create_directories(root_ / "src/bare");
  }
};

struct StaticCase {
  const char* name;
  const char* path;
  const char* raw_path;  // "" for the same as path
  const char* query;
  int status;
  const char* location;
  const char* body;
};

void PrintTo(const StaticCase& c, std::ostream* os) { *os << c.name; }

class ServeStaticCases : public ServeStaticTest, public testing::WithParamInterface<StaticCase> {};

TEST_P(ServeStaticCases, Reply) {
  const StaticCase& c = GetParam();
  // The root is the src folder itself, so the "/src/" of the request is purely a prefix of the URL
  // and is gone before anything is opened.
  Dir dir((root_ / "src").string());
  Request r = MakeRequest("GET", c.path);
  if (*c.raw_path) r.raw_path = c.raw_path;
  r.query = c.query;
  r.has_query = *c.query != '\0';
  ResponseWriter w;
  ServeStatic(w, r, "/src/", dir);
  w.Finish();
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.header().Get("Location"), c.location);
  EXPECT_EQ(BodyBytes(w), c.body);
}

// Locations are relative to the request: from "/src/img" the target "img/" leads to "/src/img/",
// and from "/src/style.css/" one "../" is needed because the trailing slash makes the name a
// folder. For "/src/../secret" the rest after the prefix is "../secret", which is cleaned to
// "/secret" and looked up inside the root, where there is none. The prefix has to be present in
// both the decoded and the escaped path, so "/%73rc/" gives 404 although it decodes to "/src/".
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeStaticCases,
    testing::Values(
        StaticCase{"File", "/src/style.css", "", "", 200, "", "body{}"},
        StaticCase{"FileInFolder", "/src/img/logo.png", "", "", 200, "", "png"},
        StaticCase{"EscapedName", "/src/we ird?.css", "/src/we%20ird%3F.css", "", 200, "", "odd"},
        StaticCase{"RootIndex", "/src/", "", "", 200, "", "root index"},
        StaticCase{"FolderRedirect", "/src/img", "", "", 301, "img/", ""},
        StaticCase{"FolderRedirectKeepsQuery", "/src/img", "", "v=2", 301, "img/?v=2", ""},
        StaticCase{"FolderIndex", "/src/img/", "", "", 200, "", "img index"},
        StaticCase{"FolderWithoutIndexRedirects", "/src/bare", "", "", 301, "bare/", ""},
        StaticCase{"FolderWithoutIndexNotListed", "/src/bare/", "", "", 404, "",
                   "404 page not found\n"},
        StaticCase{"FileWithSlash", "/src/style.css/", "", "", 301, "../style.css", ""},
        StaticCase{"FileWithSlashEscaped", "/src/we ird?.css/", "/src/we%20ird%3F.css/", "", 301,
                   "../we%20ird%3F.css", ""},
        StaticCase{"IndexRedirect", "/src/index.html", "", "", 301, "./", ""},
        StaticCase{"FolderIndexRedirect", "/src/img/index.html", "", "q", 301, "./?q", ""},
        StaticCase{"Missing", "/src/nope.css", "", "", 404, "", "404 page not found\n"},
        StaticCase{"FileAsFolder", "/src/style.css/x", "", "", 404, "", "404 page not found\n"},
        StaticCase{"StaysInsideRoot", "/src/../secret", "", "", 404, "", "404 page not found\n"},
        StaticCase{"EscapedPrefix", "/src/style.css", "/%73rc/style.css", "", 404, "",
                   "404 page not found\n"},
        StaticCase{"NoPrefix", "/src", "", "", 404, "", "404 page not found\n"},
        StaticCase{"OtherPrefix", "/img/style.css", "", "", 404, "", "404 page not found\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// A file system whose every open fails with one system error.
class FailingFileSystem final : public FileSystem {
 public:
  explicit FailingFileSystem(int err) : err_(err) {}
  Result<std::shared_ptr<File>> Open(std::string_view name) override {
    // Builds the error from the system code alone and touches no disk, so each code can be
    // produced at will.
    return Unexpected(PathError("open", name, err_));
  }

 private:
  int err_;
};

TEST(ServeStaticErrorTest, MapsSystemErrors) {
  // Works whoever runs the tests, unlike a file without read permission.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "404 page not found\n"},
      {ENOTDIR, "404 page not found\n"},
      {EACCES, "403 Forbidden\n"},
      {EPERM, "403 Forbidden\n"},
      {ELOOP, "500 Internal Server Error\n"},
      {EIO, "500 Internal Server Error\n"},
      {ENAMETOOLONG, "500 Internal Server Error\n"},
  };
  for (const auto& [err, body] : cases) {
    FailingFileSystem failing(err);
    ResponseWriter w;
    ServeStatic(w, MakeRequest("GET", "/src/a.css"), "/src/", failing);
    w.Finish();
    // Status and body are compared as one string. Each expected body begins with its own status,
    // so the first three characters serve as the expected status: for ENOENT both sides read "404
    // 404 page not found".
    EXPECT_EQ(std::to_string(w.status()) + " " + BodyBytes(w),
              std::string(body).substr(0, 3) + " " + body)
        << err;
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff") << err;
  }
}

TEST_F(ServeStaticTest, NulByteIsRefused) {
  Dir dir((root_ / "src").string());
  std::string path = "/src/style.css";
  // Index 7 is just after "/src/st", so the NUL falls inside the file name. The escaped path is
  // set to match, with %00 in the same place, and both still begin with the prefix, so the request
  // gets as far as the file system.
  path.insert(7, 1, '\0');
  Request r = MakeRequest("GET", path);
  r.raw_path = "/src/st%00yle.css";
  ResponseWriter w;
  ServeStatic(w, r, "/src/", dir);
  w.Finish();
  // The refusal comes back as an invalid argument, which is none of the codes mapped to 404 or
  // 403, so it ends as 500.
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(BodyBytes(w), "500 Internal Server Error\n");

  // The length is given because a string_view made from the literal alone would stop at the NUL
  // and ask for "/a".
  auto opened = dir.Open(std::string_view("/a\0b", 4));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, std::make_error_code(std::errc::invalid_argument));
}

TEST_F(ServeStaticTest, SendsFilesWithConditionalsAndRanges) {
  Dir dir((root_ / "src").string());
  ResponseWriter w;
  // The folder request is answered from its index page, "img index", 9 bytes long, so the range
  // from 4 is bytes 4 to 8, "index". The type and the date are those of index.html, not of the
  // folder.
  ServeStatic(w, MakeRequest("GET", "/src/img/", {{"Range", "bytes=4-"}}), "/src/", dir);
  w.Finish();
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(HeaderLines(w),
            std::string("Last-Modified: ") + kMtimeText +
                "\nAccept-Ranges: bytes\nContent-Type: " + std::string(TypeByExtension(".html")) +
                "\nContent-Range: bytes 4-8/9\nContent-Length: 5\n");
  EXPECT_EQ(BodyBytes(w), "index");

  ResponseWriter not_modified;
  ServeStatic(not_modified,
              MakeRequest("GET", "/src/style.css", {{"If-Modified-Since", kMtimeText}}), "/src/",
              dir);
  EXPECT_EQ(not_modified.status(), 304);

  ResponseWriter failed;
  // The file exists, so the star matches, and a method other than GET or HEAD then fails with 412.
  // The static server leaves the method to the same conditions as ServeFile.
  ServeStatic(failed, MakeRequest("PUT", "/src/style.css", {{"If-None-Match", "*"}}), "/src/", dir);
  failed.Finish();
  EXPECT_EQ(failed.status(), 412);
  EXPECT_EQ(HeaderLines(failed), "Content-Length: 0\n");
  EXPECT_EQ(BodyBytes(failed), "");
}

TEST_F(ServeStaticTest, SeesChangesOnDisk) {
  Dir dir((root_ / "src").string());
  // One Dir serves both requests, each with a writer of its own, so the second can only succeed if
  // the earlier "not found" was not remembered.
  const auto get = [&] {
    ResponseWriter w;
    ServeStatic(w, MakeRequest("GET", "/src/new.css"), "/src/", dir);
    w.Finish();
    return std::make_pair(w.status(), BodyBytes(w));
  };
  EXPECT_EQ(get().first, 404);
  Put("src/new.css", "fresh");
  EXPECT_EQ(get(), std::make_pair(200, std::string("fresh")));
}

}  // namespace
}  // namespace web
