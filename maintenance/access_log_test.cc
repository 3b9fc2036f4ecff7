// The access log's lines: one per exchange whatever its values hold, in
// the component logger's style, and lines dropped under a flood counted
// and said.
#include "maintenance/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/access_log_text.h"
#include "maintenance/logger_internal.h"

namespace maintenance {
namespace {

// Keeps in memory what an access log writes, so that a test can read it back. The lock lets the
// writer run on another thread than the one that calls Lines() or writes().
class Captured {
 public:
  // The function returned holds a pointer to this object, so a Captured must outlive the log that
  // writes to it. The tests declare it before the block that holds the log.
  AccessLog::Writer Writer() {
    return [this](std::string_view lines) -> web::Result<void> {
      std::lock_guard lock(mutex_);
      text_.append(lines);
      // Counts calls, not lines: one call may bring several lines, which the flood test checks.
      ++writes_;
      return {};
    };
  }
  // Splits the text at its newlines. The newline that ends the last line adds no empty entry, and
  // a raw newline let through from a value would show as one line too many.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  int writes_ = 0;
};

// A logger whose clock stands one hour after the epoch, so that expected lines can spell out
// 01:00:00Z. Its own writer discards everything: the tests see only what the access log sends to
// its Writer.
std::shared_ptr<const Logger> AccessLogger() {
  return internal::GetZeroLog(
             false, [] { return std::chrono::system_clock::time_point(std::chrono::hours(1)); },
             [](std::string_view) -> web::Result<void> { return {}; })
      ->GetLog("access");
}

// The block ends the log's life before the lines are read, as in the other tests here: the
// expectations need everything recorded to have reached the writer by then.
TEST(AccessLog, ClientValuesAreQuotedSoThatTheyCannotForgeALineOrAField) {
  Captured out;
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    // The target tries to start a second line, and the host tries to add a second status field
    // behind a terminal escape.
    log.Record({.peer = "192.0.2.1:4711",
                .method = "GET",
                .target = "/Shop\r\nINF forged=1",
                .host = "a\x1b[31mb status=200",
                .status = 200,
                .bytes_sent = 1234,
                .duration = std::chrono::microseconds(1500),
                .kind = web::ReplyKind::kPage,
                .note = "Shop.example/index.html"});
    // No method, target or host is set here, and the expected line leaves those fields out rather
    // than writing them empty.
    log.Record({.peer = "[2001:db8::1]:80",
                .status = 431,
                .bytes_sent = 99,
                .kind = web::ReplyKind::kRefused,
                .complete = false});
  }
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Fields stand in the order of their names. Both hostile values are in quotes with their control
  // bytes escaped, and 1500 microseconds read 1.500ms.
  EXPECT_EQ(lines[0],
            "1970-01-01T01:00:00Z INF [access] request bytes=1234 client=192.0.2.1:4711 "
            "component=[access] duration=1.500ms file=Shop.example/index.html "
            "host=\"a\\x1b[31mb status=200\" method=GET sent=page status=200 "
            "target=\"/Shop\\r\\nINF forged=1\"");
  // A refusal carries its status in the sent field too, and incomplete appears only on this line
  // of the two, whose record sets complete to false.
  EXPECT_EQ(lines[1],
            "1970-01-01T01:00:00Z INF [access] request bytes=99 client=[2001:db8::1]:80 "
            "component=[access] duration=0.000ms incomplete=true sent=refused-431 status=431");
}

// Through a proxy's error path every target is "/": the line records what
// the visitor asked for, as the proxy passes it on, quoted and capped.
TEST(AccessLog, RecordsTheCodeAndTheTargetAProxyPassesOn) {
  Captured out;
  // The record takes the headers by pointer, so they are declared outside the block and outlive
  // the log.
  web::RequestHeaders fields;
  fields.Add("X-Code", "503");
  // The part before the run of letters is 20 bytes long, which the expected line counts on. With
  // 2000 letters more, the value is well past the cap.
  fields.Add("X-Original-URI", "/shop?q=\"x\" forged=1" + std::string(2000, 'a'));
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    log.Record({.peer = "192.0.2.1:4711",
                .method = "GET",
                .target = "/",
                .host = "shop.example",
                .status = 503,
                .bytes_sent = 10,
                .kind = web::ReplyKind::kPage,
                .request_headers = &fields});
  }
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The cap of 1024 counts bytes of the value before escaping: 20 of the prefix and 1004 letters
  // remain, while the backslashes put before the two quotes come on top. The proxy's "/" stays as
  // the target beside the original one.
  EXPECT_EQ(lines[0],
            "1970-01-01T01:00:00Z INF [access] request bytes=10 client=192.0.2.1:4711 "
            "component=[access] duration=0.000ms host=shop.example method=GET "
            "original_uri=\"/shop?q=\\\"x\\\" forged=1" +
                std::string(1024 - 20, 'a') + "\" sent=page status=503 target=/ x_code=503");
}

TEST(AccessLog, ColouredLinesAreTheComponentLoggersOwn) {
  Captured out;
  auto logger = AccessLogger();
  web::RequestHeaders request_fields;
  request_fields.Add("User-Agent", "curl/8.5.0 (x)");
  request_fields.Add("X-Request-ID", "r-1");
  {
    // The third argument is false here; the key=value tests that spell out their lines pass true
    // and get text without colours.
    AccessLog log(logger, out.Writer(), false);
    log.Record({.peer = "192.0.2.1:1",
                .method = "POST",
                .target = "/shop.example/index",
                .host = "Shop.example",
                .version = 11,
                .status = 200,
                .bytes_sent = 7,
                .kind = web::ReplyKind::kUpload,
                .note = "stored shop.example/index.html",
                .request_headers = &request_fields});
  }
  // The same exchange as fields for the component logger. The expected line is made by that logger
  // and not spelled out, so the test holds whatever colours it uses, and fails once the two styles
  // differ.
  const LogField fields[] = {
      {"client", "192.0.2.1:1"},
      {"host", "Shop.example"},
      {"method", "POST"},
      {"target", "/shop.example/index"},
      {"status", "200"},
      {"bytes", "7"},
      {"duration", "0.000ms"},
      {"sent", "upload"},
      {"outcome", "stored shop.example/index.html"},
      {"user_agent", "curl/8.5.0 (x)"},
      {"request_id", "r-1"},
      {"version", "HTTP/1.1"},
  };
  ASSERT_EQ(out.Lines().size(), 1u);
  // Lines() has taken the newline off, while the logger's line still ends with one.
  EXPECT_EQ(out.Lines()[0] + "\n", logger->Line(Level::kInfo, "request", fields));
}

TEST(AccessLog, AFloodDropsLinesAndSaysHowMany) {
  Captured out;
  uint64_t dropped = 0;
  constexpr int kRecords = 1000;
  {
    // The last argument is tiny beside the 1000 records made in a tight loop, so that some of them
    // have to be dropped.
    AccessLog log(AccessLogger(), out.Writer(), true, 8);
    for (int i = 0; i < kRecords; ++i) {
      log.Record({.peer = "192.0.2.1:1", .status = 200, .kind = web::ReplyKind::kPage});
    }
    // Read while the log still exists, and after the last record, so that the count covers the
    // whole flood.
    dropped = log.dropped();
  }
  EXPECT_GT(dropped, 0u);
  const std::vector<std::string> lines = out.Lines();
  // The notices are told from the request lines by their level and opening words.
  const auto notices = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("WRN [access] access log: ") != std::string::npos;
  });
  EXPECT_GE(notices, 1);
  uint64_t told = 0;
  for (const std::string& line : lines) {
    // The search text is 12 characters long, so the number is read from right behind it;
    // std::stoull stops at the first character that is no digit, and throws if there is none at
    // the start.
    const size_t at = line.find("access log: ");
    if (at != std::string::npos) told += std::stoull(line.substr(at + 12));
  }
  // Losses may be told over several notices. Their sum has to match, so none is left out or told
  // twice.
  EXPECT_EQ(told, dropped);
  // Each record is either a line or counted as dropped. With 990 dropped and 2 notices, 12 lines
  // remain: 12 - 2 + 990 = 1000.
  EXPECT_EQ(lines.size() - static_cast<size_t>(notices) + dropped, size_t{kRecords});
  // Written in batches, not one write per line.
  EXPECT_LT(out.writes(), static_cast<int>(lines.size()));
}

}  // namespace
}  // namespace maintenance

namespace maintenance {
namespace {

// Values are tested a word, half a word or a byte at a time by their size:
// sizes at each side of those bounds.
constexpr size_t kValueSizes[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 18, 24, 25};

// Moves one byte that needs quoting through each position of each size. A 9-byte text, for
// instance, is tested by copyPlain as bytes 0 to 7 and then 1 to 8, so a bad last byte is seen
// only by the overlapping word.
TEST(AccessLog, AValueIsQuotedWhereverItsOneBadByteIs) {
  for (size_t size : kValueSizes) {
    for (char bad : {' ', '"', '\\', '\x7f', '\x80', '\x01', '\n', '\xff'}) {
      for (size_t at = 0; at < size; ++at) {
        std::string target(size, 'a');
        target[at] = bad;
        // A fresh log for each position, so that exactly one line is expected and a failure names
        // its byte.
        Captured out;
        {
          AccessLog log(AccessLogger(), out.Writer(), true);
          log.Record({.peer = "p", .target = target, .status = 200});
        }
        ASSERT_EQ(out.Lines().size(), 1u);
        // Looks only for the opening quote; how the byte itself is written is not tested here.
        EXPECT_NE(out.Lines()[0].find(" target=\""), std::string::npos)
            << "byte " << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at
            << " of " << size;
      }
    }
  }
  Captured out;
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    // The reverse case: all ASCII punctuation but the quote and the backslash, with some letters
    // and digits. None of it may cause quoting, not even the equals sign.
    log.Record({.peer = "p", .target = "/a-Z_0~9!#$%&'()*+,./:;<=>?@[]^`{|}", .status = 200});
  }
  // The search text has no quote behind the equals sign, so a value quoted without need is not
  // found.
  EXPECT_NE(out.Lines()[0].find(" target=/a-Z_0~9!#$%&'()*+,./:;<=>?@[]^`{|}"), std::string::npos)
      << out.Lines()[0];
}

}  // namespace
}  // namespace maintenance

namespace maintenance {
namespace {

// A logger whose clock stands at 01:00:00.123456 on the first day of 1970.
std::shared_ptr<const Logger> JsonAccessLogger() {
  return internal::GetZeroLog(
             false,
             [] {
               // The 456 microseconds past the millisecond must vanish from the line: the JSON
               // tests expect .123Z.
               return std::chrono::system_clock::time_point(std::chrono::hours(1) +
                                                            std::chrono::microseconds(123456));
             },
             [](std::string_view) -> web::Result<void> { return {}; })
      ->GetLog("access");
}

// The request's fields a line records, and some it does not.
web::RequestHeaders ProxiedFields() {
  web::RequestHeaders fields;
  fields.Add("User-Agent", "curl/8.5.0");
  fields.Add("Referer", "https://shop.example/cart");
  fields.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.2");
  fields.Add("X-Request-ID", "f00d-1");
  fields.Add("X-Code", "503");
  fields.Add("X-Original-URI", "/shop");
  // Must never reach a line. The tests compare whole lines, so they fail if it does.
  fields.Add("Authorization", "Bearer secret-token");
  return fields;
}

// Two fields of one name, in different cases: the first counts, even empty.
web::RequestHeaders RepeatedFields() {
  web::RequestHeaders fields;
  fields.Add("user-agent", "first");
  fields.Add("USER-AGENT", "second");
  // The empty first value wins over the later one, and an empty value makes no field: the expected
  // line has no request_id at all.
  fields.Add("X-Request-ID", "");
  fields.Add("x-request-id", "later");
  // The header's real name is Referer, with one r in the middle, so this one must not be recorded.
  fields.Add("Referrer", "not the field a referrer comes in");
  return fields;
}

web::RequestHeaders HostileFields() {
  web::RequestHeaders fields;
  // Twelve bytes come before the run of letters. 0xFF is never valid in UTF-8, C3 A9 is a whole
  // character, and E2 80 is the start of a three-byte character that the letter u cuts short.
  fields.Add("User-Agent", "a\"b\\c\x01\x7f\xff\xc3\xa9\xe2\x80" + std::string(2000, 'u'));
  fields.Add("Referer", "\t\b\f\x1f");
  return fields;
}

struct JsonCase {
  std::string name;
  // Points to its headers, which therefore have to live as long as the case.
  web::ExchangeRecord record;
  std::string line;
};

TEST(AccessLogJson, EachExchangeIsOneJsonObjectWithItsFields) {
  const web::RequestHeaders proxied = ProxiedFields();
  const web::RequestHeaders hostile = HostileFields();
  const web::RequestHeaders repeated = RepeatedFields();
  // The keys come in a fixed order here, not sorted by name, and numbers stand without quotes. The
  // note's key follows the kind of reply: file for a page, reason for a refusal, outcome for an
  // upload. In the last case C0 AF, an overlong form, becomes two replacement characters, and the
  // user agent keeps 1012 of its letters, 1024 less the twelve bytes before them.
  const std::vector<JsonCase> cases = {
      {"the first of two fields with one name",
       {.peer = "[::1]:80",
        .status = 200,
        .kind = web::ReplyKind::kNotFound,
        .request_headers = &repeated},
       R"({"time":"1970-01-01T01:00:00.123Z","status":200,"bytes":0,"duration_ms":0.000,)"
       R"("client":"[::1]:80","user_agent":"first","sent":"not-found"})"},
      {"a page through a proxy",
       {.peer = "10.0.0.2:4711",
        .method = "GET",
        .target = "/",
        .host = "shop.example",
        .version = 11,
        .status = 503,
        .bytes_sent = 1234,
        .duration = std::chrono::microseconds(1500),
        .kind = web::ReplyKind::kPage,
        .note = "standard/maintenance.html",
        .request_headers = &proxied},
       R"({"time":"1970-01-01T01:00:00.123Z","status":503,"method":"GET","target":"/",)"
       R"("host":"shop.example","version":"HTTP/1.1","bytes":1234,"duration_ms":1.500,)"
       R"("client":"10.0.0.2:4711","forwarded_for":"203.0.113.7, 10.0.0.2",)"
       R"("request_id":"f00d-1","x_code":"503","original_uri":"/shop",)"
       R"("user_agent":"curl/8.5.0","referrer":"https://shop.example/cart",)"
       R"("sent":"page","file":"standard/maintenance.html"})"},
      {"a refused head with its reason",
       {.peer = "[::1]:80",
        .status = 400,
        .bytes_sent = 99,
        .kind = web::ReplyKind::kRefused,
        .note = "bad field"},
       R"({"time":"1970-01-01T01:00:00.123Z","status":400,"bytes":99,"duration_ms":0.000,)"
       R"("client":"[::1]:80","sent":"refused-400","reason":"bad field"})"},
      {"a head that took too long, its reply not read",
       {.peer = "[::1]:80",
        .status = 408,
        .bytes_sent = 0,
        .duration = std::chrono::seconds(30),
        .kind = web::ReplyKind::kRefused,
        .complete = false},
       R"({"time":"1970-01-01T01:00:00.123Z","status":408,"bytes":0,"duration_ms":30000.000,)"
       R"("client":"[::1]:80","sent":"refused-408","incomplete":true})"},
      {"an upload over HTTP/1.0",
       {.peer = "127.0.0.1:1",
        .method = "POST",
        .target = "/shop.example/maintenance",
        .host = "h",
        .version = 10,
        .status = 200,
        .bytes_sent = 7,
        .kind = web::ReplyKind::kUpload,
        .note = "stored shop.example/maintenance.html"},
       R"({"time":"1970-01-01T01:00:00.123Z","status":200,"method":"POST",)"
       R"("target":"/shop.example/maintenance","host":"h","version":"HTTP/1.0","bytes":7,)"
       R"("duration_ms":0.000,"client":"127.0.0.1:1","sent":"upload",)"
       R"("outcome":"stored shop.example/maintenance.html"})"},
      {"hostile bytes, escaped, invalid UTF-8 as U+FFFD, long values cut",
       {.peer = "127.0.0.1:1",
        .method = "GET",
        .target = "/\r\n\"}{\"status\":1",
        .host = "\xc0\xaf",
        .version = 11,
        .status = 404,
        .kind = web::ReplyKind::kNotFound,
        .request_headers = &hostile},
       R"({"time":"1970-01-01T01:00:00.123Z","status":404,"method":"GET",)"
       R"("target":"/\r\n\"}{\"status\":1","host":"\ufffd\ufffd","version":"HTTP/1.1",)"
       R"("bytes":0,"duration_ms":0.000,"client":"127.0.0.1:1",)"
       R"("user_agent":"a\"b\\c\u0001\u007f\ufffd)"
       "\xc3\xa9"
       R"(\ufffd\ufffd)" +
           std::string(1024 - 12, 'u') + R"(","referrer":"\t\b\f\u001f","sent":"not-found"})"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    {
      AccessLog log(JsonAccessLogger(), out.Writer(), false, 16, AccessLog::Form::kJson);
      log.Record(c.record);
    }
    ASSERT_EQ(out.Lines().size(), 1u);
    // Compares the whole line, so a field too many fails as well as one missing.
    EXPECT_EQ(out.Lines()[0], c.line);
  }
}

TEST(AccessLogJson, TimesAreUtcWithMilliseconds) {
  using namespace std::chrono;
  // The first time has 999 microseconds past its 123 milliseconds and must not round up to 124.
  // The others cover a leap day, the zeros before a single-digit millisecond, and the epoch.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {sys_days{year{2027} / 1 / 3} + hours(1) + minutes(52) + seconds(30) + milliseconds(123) +
           microseconds(999),
       "2027-01-03T01:52:30.123Z"},
      {sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(59) + milliseconds(9),
       "2024-02-29T23:59:59.009Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(internal::JsonTime(time), text);
}

// Each line's time is its own, whether the second, the day or only the
// milliseconds changed since the line before.
TEST(AccessLogJson, EachLineHasTheTimeItsExchangeEnded) {
  using namespace std::chrono;
  // Neighbours differ in the milliseconds alone, in the day, in the second, and at last by a step
  // back of years, so a time part kept from the line before would show. 005 and 050 pin the
  // padding.
  const std::vector<std::pair<system_clock::time_point, std::string>> times = {
      {sys_days{year{2027} / 1 / 3} + hours(23) + minutes(59) + seconds(59) + milliseconds(998),
       "2027-01-03T23:59:59.998Z"},
      {sys_days{year{2027} / 1 / 3} + hours(23) + minutes(59) + seconds(59) + milliseconds(999),
       "2027-01-03T23:59:59.999Z"},
      {sys_days{year{2027} / 1 / 4}, "2027-01-04T00:00:00.000Z"},
      {sys_days{year{2027} / 1 / 4} + seconds(1) + milliseconds(5), "2027-01-04T00:00:01.005Z"},
      {sys_days{year{2027} / 1 / 4} + seconds(1) + milliseconds(50), "2027-01-04T00:00:01.050Z"},
      {sys_days{year{2024} / 2 / 29} + hours(12), "2024-02-29T12:00:00.000Z"},
  };
  // Asked only where an exchange is recorded, on this thread, in order.
  size_t next = 0;
  // Lets the clock tell the recording thread from others.
  const std::thread::id recorder = std::this_thread::get_id();
  auto logger = internal::GetZeroLog(
                    false,
                    [&] {
                      // A call from another thread gets a fixed time and leaves the counter alone,
                      // so the times stay in step with the records and the counter needs no lock.
                      if (std::this_thread::get_id() != recorder) return times[0].first;
                      return times[std::min(next++, times.size() - 1)].first;
                    },
                    [](std::string_view) -> web::Result<void> { return {}; })
                    ->GetLog("access");
  Captured out;
  {
    AccessLog log(logger, out.Writer(), false, 16, AccessLog::Form::kJson);
    for (size_t i = 0; i < times.size(); ++i) log.Record({.peer = "p", .status = 200});
  }
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    // The opening is 9 characters, the time 24, and the closing quote with its comma 2, which
    // makes 35.
    EXPECT_EQ(lines[i].substr(0, 35), "{\"time\":\"" + times[i].second + "\",") << i;
  }
}

// Each byte that a JSON string may not hold as it is is escaped where it
// is, and nothing else changes, whatever the size of the text.
TEST(AccessLogJson, AValueIsEscapedWhereverItsOneBadByteIs) {
  // Each byte with the form it must take. The first three stay as they are: the lowest and highest
  // plain bytes, and the one just below the quote.
  const std::vector<std::pair<char, std::string>> bytes = {
      {' ', " "},          {'!', "!"},          {'~', "~"},          {'"', "\\\""},
      {'\\', "\\\\"},      {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}, {'\x7f', "\\u007f"},
      {'\x80', "\\ufffd"}, {'\xff', "\\ufffd"}, {'\n', "\\n"},
  };
  for (size_t size : kValueSizes) {
    for (const auto& [bad, escaped] : bytes) {
      for (size_t at = 0; at < size; ++at) {
        std::string target(size, 'a');
        target[at] = bad;
        Captured out;
        {
          AccessLog log(JsonAccessLogger(), out.Writer(), false, 16, AccessLog::Form::kJson);
          log.Record({.peer = "p", .target = target, .status = 200});
        }
        ASSERT_EQ(out.Lines().size(), 1u);
        // The key before and the comma behind pin the whole value. A newline at 1 of 3 gives an a,
        // the two characters of its escape, and another a.
        const std::string want = ",\"target\":\"" + std::string(at, 'a') + escaped +
                                 std::string(size - at - 1, 'a') + "\",";
        EXPECT_NE(out.Lines()[0].find(want), std::string::npos)
            << out.Lines()[0] << ": byte " << static_cast<int>(static_cast<unsigned char>(bad))
            << " at " << at << " of " << size;
      }
    }
  }
}

// The key=value form records the same new fields, in the order of their names.
TEST(AccessLog, RecordsTheClientsFieldsTheVersionAndARefusalsReason) {
  const web::RequestHeaders proxied = ProxiedFields();
  Captured out;
  {
    AccessLog log(AccessLogger(), out.Writer(), true);
    log.Record({.peer = "10.0.0.2:4711",
                .method = "GET",
                .target = "/",
                .host = "shop.example",
                .version = 11,
                .status = 503,
                .bytes_sent = 10,
                .kind = web::ReplyKind::kPage,
                .request_headers = &proxied});
    // A refusal's note comes out as its reason, in quotes because it holds a space.
    log.Record({.peer = "10.0.0.2:1",
                .status = 400,
                .bytes_sent = 5,
                .kind = web::ReplyKind::kRefused,
                .note = "bad field"});
  }
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "1970-01-01T01:00:00Z INF [access] request bytes=10 client=10.0.0.2:4711 "
            "component=[access] duration=0.000ms forwarded_for=\"203.0.113.7, 10.0.0.2\" "
            "host=shop.example method=GET original_uri=/shop "
            "referrer=https://shop.example/cart request_id=f00d-1 sent=page status=503 "
            "target=/ user_agent=curl/8.5.0 version=HTTP/1.1 x_code=503");
  EXPECT_EQ(lines[1],
            "1970-01-01T01:00:00Z INF [access] request bytes=5 client=10.0.0.2:1 "
            "component=[access] duration=0.000ms reason=\"bad field\" sent=refused-400 "
            "status=400");
}

}  // namespace
}  // namespace maintenance
