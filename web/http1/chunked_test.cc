/*
 * Runs chunked bodies through ChunkedDecoder the way a reader of a connection would, and compares
 * the data, the error, the end and the byte count with what is expected. Decode holds the loop
 * most tests share: it offers the held bytes to TakeFraming, drops what was taken, moves data out
 * under TakeData, and appends more input only when neither step can go on. The table of cases runs
 * once for each piece size, so splitting the input must not change an outcome. The limit tests
 * pick line and trailer sizes at the edge, and the last test drives a decoder directly.
 */
#include "web/http1/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace web {
namespace {

struct Outcome {
  std::string data;
  std::string error;  // "" when none
  bool done = false;
  size_t used = 0;  // bytes of the input the body took; 0 after a failure

  // Compares `used` too, so a decoder that yields the right data but takes a byte too many or too
  // few still fails its case.
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{data \"" << o.data << "\", error \"" << o.error << "\", done " << o.done
              << ", used " << o.used << "}";
  }
};

// Feeds `input` to a decoder in pieces of `piece` bytes (all at once when
// 0), taking data as a reader would, until the body ends, fails, or the
// input runs out.
Outcome Decode(std::string_view input, size_t piece = 0, size_t max_trailer = 1024) {
  ChunkedDecoder decoder(max_trailer);
  Outcome out;
  std::string held;
  size_t fed = 0;
  for (;;) {
    // The first call is made with nothing held, so no bytes must count as waiting, not as an
    // error. Later calls begin right after the last byte taken, as TakeFraming demands, because
    // both framing and data are erased from the front of `held`.
    auto taken = decoder.TakeFraming(held);
    if (!taken) {
      out.error = taken.error().message;
      // A failing call returns no count, so good lines it read before the bad one would go
      // uncounted when all bytes arrive at once, yet be counted when they came in earlier pieces.
      // Zero keeps the outcomes comparable.
      out.used = 0;
      break;
    }
    held.erase(0, *taken);
    out.used += *taken;
    if (decoder.done()) break;
    if (decoder.data_left() > 0 && !held.empty()) {
      // The minimum is taken in 64 bits before the cast: in LargestSize 2^64 - 1 bytes are due and
      // 2 are held, so `n` is 2.
      size_t n = static_cast<size_t>(std::min<uint64_t>(decoder.data_left(), held.size()));
      out.data += held.substr(0, n);
      held.erase(0, n);
      out.used += n;
      decoder.TakeData(n);
      // Asks for framing again before adding input, since the bytes still held may already contain
      // the line break after the data and the next chunk line.
      continue;
    }
    // Waiting for more: what is held never spans a line break.
    EXPECT_EQ(held.find_first_of("\r\n"),
              held.empty() || held.back() != '\r' ? std::string::npos : held.size() - 1)
        << "waiting with a line break held: " << held;
    // The decoder has seen all of the input by now, so a body that stops here is incomplete:
    // `done` stays false and `error` stays empty.
    if (fed == input.size()) break;
    size_t n = piece == 0 ? input.size() - fed : std::min(piece, input.size() - fed);
    held.append(input.substr(fed, n));
    fed += n;
  }
  out.done = decoder.done();
  return out;
}

struct ChunkedCase {
  const char* name;
  std::string input;
  Outcome want;
};

// GoogleTest finds this by argument lookup; without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class ChunkedTest : public testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedTest, SameOutcomeHoweverTheBytesArrive) {
  const ChunkedCase& c = GetParam();
  // Pieces of 1 put a call between the CR and the LF of each line break; 2, 3 and 7 cut the same
  // input at other places.
  for (size_t piece : {0, 1, 2, 3, 7}) {
    EXPECT_EQ(Decode(c.input, piece), c.want) << "in pieces of " << piece;
  }
}

// What follows the body is never taken.
const std::string kNext = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

Outcome Done(std::string data, size_t used) { return {std::move(data), "", true, used}; }
// `data` is what was delivered before the failure: SecondLineBareLf gets "a" out of its first
// chunk before the second chunk line is refused.
Outcome Failed(std::string data, std::string error) {
  return {std::move(data), std::move(error), false, 0};
}

// Inputs ending in kNext show that the count stops at the body: in TwoChunks it is 10 + 11 + 5 =
// 26. SizeOverflow has 17 hex digits, 2^64 + 5, which would wrap to 5 and fit "hello" if overflow
// went unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedTest,
    testing::Values(
        ChunkedCase{"Empty", "0\r\n\r\n" + kNext, Done("", 5)},
        ChunkedCase{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + kNext,
                    Done("hello world", 26)},
        ChunkedCase{"HexSizeAnyCase", "a\r\n0123456789\r\nB\r\n0123456789a\r\n000\r\n\r\n",
                    Done("01234567890123456789a", 38)},
        ChunkedCase{"Extensions",
                    "5;a;b=c ; d = \"x\\\"y; \t\x80\" ;e\r\nhello\r\n0;last=\"\"\r\n\r\n" + kNext,
                    Done("hello", 49)},
        ChunkedCase{"Trailers", "1\r\nx\r\n0\r\nA: 1\r\nB:\r\nC: \t v \x80\r\n\r\n" + kNext,
                    Done("x", 31)},
        ChunkedCase{"LargestSize", "ffffffffffffffff\r\nab", {"ab", "", false, 20}},
        ChunkedCase{"Incomplete", "5\r\nhel", {"hel", "", false, 6}},
        ChunkedCase{"IncompleteLine", "5;a=\"b", {"", "", false, 0}},
        // A line is judged at its first CR or LF, whatever it holds.
        ChunkedCase{"QuoteOpenAtLineEnd", "5;name=\"abc; def\r\n" + kNext + "\"\r\nhello",
                    Failed("", "bad chunk extension")},
        ChunkedCase{"QuotedPairBeforeLineEnd", "5;a=\"\\\r\n\"\r\nhello",
                    Failed("", "bad chunk extension")},
        ChunkedCase{"CrInsideQuotes", "5;a=\"x\ry\"\r\nhello", Failed("", "bad line ending")},
        ChunkedCase{"LfInsideQuotes", "5;a=\"x\ny\"\r\nhello", Failed("", "bad line ending")},
        ChunkedCase{"BareLfAfterSize", "5\nhello\r\n0\r\n\r\n", Failed("", "bad line ending")},
        ChunkedCase{"BareCrAfterSize", "5\rhello\r\n", Failed("", "bad line ending")},
        ChunkedCase{"LastChunkQuoteOpen", "0;a=\"x\r\n\r\n" + kNext + "\"\r\n\r\n",
                    Failed("", "bad chunk extension")},
        ChunkedCase{"SecondLineBareLf", "1\r\na\r\n1;x\nb\r\n", Failed("a", "bad line ending")},
        // Sizes and extensions.
        ChunkedCase{"NotHex", "zz\r\n", Failed("", "bad chunk")},
        ChunkedCase{"Negative", "-5\r\nhello\r\n", Failed("", "bad chunk")},
        ChunkedCase{"NoSize", ";a\r\n", Failed("", "bad chunk")},
        ChunkedCase{"SizeOverflow", "10000000000000005\r\nhello\r\n", Failed("", "bad chunk")},
        ChunkedCase{"HexPrefix", "0x5\r\nhello\r\n", Failed("", "bad chunk extension")},
        ChunkedCase{"BlankAfterSize", "5 \r\nhello\r\n", Failed("", "bad chunk extension")},
        ChunkedCase{"BlankAfterName", "5;a \r\nhello\r\n", Failed("", "bad chunk extension")},
        ChunkedCase{"EmptyValue", "5;a=\r\nhello\r\n", Failed("", "bad chunk extension")},
        ChunkedCase{"EmptyName", "5;=b\r\nhello\r\n", Failed("", "bad chunk extension")},
        ChunkedCase{"TextAfterQuote", "5;a=\"b\"c\r\nhello\r\n", Failed("", "bad chunk extension")},
        ChunkedCase{"ControlInQuotes", std::string("5;a=\"\0\"\r\nhello\r\n", 15),
                    Failed("", "bad chunk extension")},
        // The line break after each chunk's data.
        ChunkedCase{"DataLongerThanSize", "2\r\nhello\r\n", Failed("he", "bad chunk")},
        ChunkedCase{"BareLfAfterData", "2\r\nhe\n0\r\n\r\n", Failed("he", "bad chunk")},
        // The trailer section.
        ChunkedCase{"TrailerBareLf", "0\r\nA: 1\nB: 2\r\n\r\n", Failed("", "bad line ending")},
        ChunkedCase{"TrailerFolded", "0\r\nA: 1\r\n 2\r\n\r\n", Failed("", "bad field")},
        ChunkedCase{"TrailerWithoutColon", "0\r\nA 1\r\n\r\n", Failed("", "bad field")},
        ChunkedCase{"TrailerControlInValue", std::string("0\r\nA: \0\r\n\r\n", 11),
                    Failed("", "bad value")}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ChunkedLimitsTest, LongLinesAreRefusedWithoutWaitingForTheirEnd) {
  // Exactly kMaxChunkLine bytes: 4 for "5;a=" and the rest for the value. The line break does not
  // count towards the limit.
  const std::string longest = "5;a=" + std::string(kMaxChunkLine - 4, 'x');
  EXPECT_EQ(Decode(longest + "\r\nhello\r\n0\r\n\r\n"), Done("hello", longest.size() + 14));
  // One byte more is refused before any line break arrives.
  EXPECT_EQ(Decode(longest + "x"), Failed("", "chunk line too long"));
  // The line is over the limit as well, but its first CR is followed by another CR, and that
  // verdict must come before the one on length.
  EXPECT_EQ(Decode("5;a=\"" + std::string(kMaxChunkLine, '\r')).error, "bad line ending");

  // The trailer section, its line breaks and the final empty line included.
  const std::string trailers = "A: " + std::string(13, 'v') + "\r\n\r\n";  // 20 bytes
  // The "0" line is not part of the trailer section: 3 bytes for it and 20 for the section make
  // 23, while the limit of 20 is just met.
  EXPECT_EQ(Decode("0\r\n" + trailers, 0, 20), Done("", 23));
  EXPECT_EQ(Decode("0\r\n" + trailers, 0, 19), Failed("", "trailer section too large"));
  EXPECT_EQ(Decode("0\r\nA: " + std::string(100, 'v'), 0, 20),
            Failed("", "trailer section too large"));
}

TEST(ChunkedLimitsTest, AFailureSticks) {
  ChunkedDecoder decoder(1024);
  // The second input is well formed and a fresh decoder would take it, so only the remembered
  // failure can refuse it, with the first reason.
  ASSERT_FALSE(decoder.TakeFraming("5\nhello\r\n"));
  auto again = decoder.TakeFraming("5\r\nhello\r\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "bad line ending");
  EXPECT_FALSE(decoder.done());
}

}  // namespace
}  // namespace web
