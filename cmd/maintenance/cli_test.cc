/*
 * Runs the option parser over tables of argument lists, and getFlags over a real argv array whose
 * token bytes must come back overwritten. Each table row holds the arguments and the wanted
 * outcome, and one test body per table does the comparing. The remaining tests compare the usage
 * text with a golden file, check its column layout, and draw many tokens to check their form and
 * range. The parser cases call parseFlags directly, because getFlags ends the process on a
 * command-line error and would take the test run with it.
 */
#include "cmd/maintenance/cli.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cmd/maintenance/cli_internal.h"
#include "tests/support/parse_case.h"

namespace maintenance::cli::internal {
namespace {

// These values must equal the initial values in Want, or cases that leave a field alone would
// fail. The token is a fixed word, so an untouched default is easy to tell from a value read from
// the arguments.
const flags kDefaults{
    .listener = "localhost:8000",
    .assetsFolderPath = "assets",
    .token = "default-token",
};

// What a successful parse must give; the defaults unless a case says otherwise.
struct Want {
  bool help = false;
  bool version = false;
  std::string listener = "localhost:8000";
  std::string assets = "assets";
  bool update = false;
  std::string token = "default-token";
  // Tells an empty token given as "--token=" from no token at all; the token text alone would not
  // show which option was used.
  bool token_given = false;
};

using ParseCase = test_support::ParseCase<Want>;

class ParseFlagsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlagsTest, ReadsArguments) {
  const ParseCase& c = GetParam();
  // No third argument is passed, so these cases run the parser with a null token_values. The
  // recorded positions are exercised through getFlags further down.
  web::Result<flags> got = parseFlags(c.args, kDefaults);
  // The fields below are read only when the helper returns true, since reaching through got needs
  // a result that holds options.
  if (!test_support::ParsedAsWanted(got, c)) return;
  EXPECT_EQ(got->getHelpMessage, c.want.help);
  EXPECT_EQ(got->getVersion, c.want.version);
  EXPECT_EQ(got->listener, c.want.listener);
  EXPECT_EQ(got->assetsFolderPath, c.want.assets);
  EXPECT_EQ(got->isOnUpdateMode, c.want.update);
  EXPECT_EQ(got->token, c.want.token);
  EXPECT_EQ(got->isTokenGiven, c.want.token_given);
}

// Leaves the error text empty, in the field where Err puts the expected message.
ParseCase Ok(std::string name, std::vector<std::string> args, Want want) {
  return ParseCase{std::move(name), std::move(args), std::move(want), ""};
}

// The Want is filler here: a failed parse yields no options to compare.
ParseCase Err(std::string name, std::vector<std::string> args, std::string error) {
  return ParseCase{std::move(name), std::move(args), Want{}, std::move(error)};
}

// Differs from the default listener, so a value that was never read shows up as a failure. It is a
// std::string so that "-l" + kAddress concatenates.
const std::string kAddress = "0.0.0.0:8000";

// Many rows pin down how clusters are read. In "-listen" the letter l takes the rest, "isten", and
// the following "x" then ends option reading, so -u is not seen. In "-u=true" the switch is set
// and '=' is looked up as the next letter, which fails. Characters are decoded one at a time, so
// "-x\xff" reports the undefined x before the bad byte is reached, while "-t\xff" succeeds because
// a value is not decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlagsTest,
    testing::Values(
        Ok("NoArguments", {}, {}),
        Ok("HelpAndVersionInOneCluster", {"-hv"}, {.help = true, .version = true}),
        Ok("HelpAndVersionApart", {"-h", "-v"}, {.help = true, .version = true}),
        Ok("LongVersion", {"--version"}, {.version = true}),
        Ok("LetterAfterDoubleDash", {"--v", "--h"}, {.help = true, .version = true}),
        Err("UndefinedLetterAfterVersion", {"-v", "-x"}, "flag provided but not defined: -x"),
        Ok("ListenAttached", {"-l" + kAddress}, {.listener = kAddress}),
        Ok("ListenNextArgument", {"-l", kAddress}, {.listener = kAddress}),
        Ok("ListenLongEquals", {"--listen=" + kAddress}, {.listener = kAddress}),
        Ok("ListenLongNextArgument", {"--listen", kAddress}, {.listener = kAddress}),
        Ok("ListenLetterLongEquals", {"--l=" + kAddress}, {.listener = kAddress}),
        Ok("ShortEqualsIsPartOfValue", {"-l=" + kAddress}, {.listener = "=" + kAddress}),
        Ok("LongValueKeepsLaterEquals", {"--listen=a=b"}, {.listener = "a=b"}),
        Ok("AssetsFolderForms", {"-f", "x", "--assetsFolder=y", "-fz"}, {.assets = "z"}),
        Ok("UpdateThenToken", {"-ut", "abc"},
           {.update = true, .token = "abc", .token_given = true}),
        Ok("TokenTakesRestOfCluster", {"-tu"}, {.token = "u", .token_given = true}),
        Ok("TextLetterValueIsNotChecked", {"-t\xff"}, {.token = "\xff", .token_given = true}),
        Ok("UpdateFalse", {"-u", "--update=false"}, {}), Ok("UpdateZero", {"-u", "--update=0"}, {}),
        Ok("UpdateCapitalF", {"-u", "--update=F"}, {}),
        Ok("UpdateTrueForms", {"--update=1", "--update=t", "--update=TRUE"}, {.update = true}),
        Ok("UpdateTitleTrue", {"--u=True"}, {.update = true}),
        Err("UpdateOn", {"--update=on"}, "invalid boolean value \"on\" for --update: parse error"),
        Err("BooleanNameAsTyped", {"--u=yes"},
            "invalid boolean value \"yes\" for --u: parse error"),
        Err("BooleanValueQuoted", {"--update=a\"b\\\n\xff"},
            "invalid boolean value \"a\\\"b\\\\\\n\\xff\" for --update: parse error"),
        Ok("SwitchNeverTakesNextArgument", {"--update", "false", "-h"}, {.update = true}),
        Err("ShortSwitchWithEquals", {"-u=true"}, "flag provided but not defined: -="),
        Err("LongNameAfterSingleDash", {"-help"}, "flag provided but not defined: -e"),
        Ok("ListenNameAfterSingleDash", {"-listen", "x", "-u"}, {.listener = "isten"}),
        Err("UndefinedLong", {"--bogus"}, "flag provided but not defined: --bogus"),
        Err("UndefinedLongAfterEquals", {"--bogus=1"}, "flag provided but not defined: --bogus"),
        Err("EmptyLongName", {"--=x"}, "flag provided but not defined: --"),
        Err("TripleDash", {"---l", "x"}, "flag provided but not defined: ---l"),
        Err("UndefinedMultibyteLetter", {"-\xc3\xa9"}, "flag provided but not defined: -\xc3\xa9"),
        Err("MissingShortArgument", {"-l"}, "missing argument for -l"),
        Err("MissingArgumentAfterCluster", {"-uf"}, "missing argument for -f"),
        Err("MissingLongArgument", {"--token"}, "missing argument for --token"),
        Err("MissingLongLetterArgument", {"--t"}, "missing argument for --t"),
        Ok("TextTakesDashedArgument", {"-l", "--update"}, {.listener = "--update"}),
        Ok("LongTextTakesDashedArgument", {"--token", "-h"}, {.token = "-h", .token_given = true}),
        Ok("WordEndsOptions", {"serve", "-u"}, {}), Ok("DoubleDashEndsOptions", {"--", "-u"}, {}),
        Ok("LoneDashEndsOptions", {"-", "-u"}, {}), Ok("EmptyArgumentEndsOptions", {"", "-u"}, {}),
        Ok("NothingReadAfterEnd", {"-u", "x", "--bogus"}, {.update = true}),
        Ok("LaterOccurrenceWins", {"-l", "a", "-l", "b"}, {.listener = "b"}),
        Ok("EmptyListen", {"--listen="}, {.listener = ""}),
        Ok("EmptyToken", {"-u", "--token="}, {.update = true, .token = "", .token_given = true}),
        Ok("EmptyNextArgumentIsAValue", {"-t", ""}, {.token = "", .token_given = true}),
        Err("InvalidByte", {"-\xff"}, "invalid UTF8 in command-line flags"),
        Err("InvalidByteAfterSwitch", {"-u\xff"}, "invalid UTF8 in command-line flags"),
        Err("UndefinedLetterBeforeInvalidByte", {"-x\xff"}, "flag provided but not defined: -x"),
        Err("OverlongEncoding", {"-\xc0\x80"}, "invalid UTF8 in command-line flags"),
        Err("EncodedSurrogate", {"-\xed\xa0\x80"}, "invalid UTF8 in command-line flags"),
        Err("TruncatedCharacter", {"-\xe2\x82"}, "invalid UTF8 in command-line flags"),
        Err("AboveLastCodePoint", {"-\xf4\x90\x80\x80"}, "invalid UTF8 in command-line flags"),
        Err("LoneContinuationByte", {"-u\x80"}, "invalid UTF8 in command-line flags")),
    [](const testing::TestParamInfo<ParseCase>& param_info) { return param_info.param.name; });

// A token given on the command line, in each form getFlags reads it: the
// value it returns, and the arguments as the kernel then shows them.
struct BlankCase {
  // Becomes part of the gtest test name, so it must be non-empty, unique in its table and made of
  // letters and digits.
  std::string name;
  // Without the program name, which the test body puts in front.
  std::vector<std::string> args;
  std::optional<std::string> token;  // none: the drawn default is kept
  // Has as many entries as args, each of the same byte length, because blanking changes bytes and
  // never sizes.
  std::vector<std::string> shown;
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages instead
// of a dump of the object's bytes.
void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.name; }

class GetFlagsBlankTest : public testing::TestWithParam<BlankCase> {};

TEST_P(GetFlagsBlankTest, ReturnsTheTokenAndBlanksItInPlace) {
  const BlankCase& c = GetParam();
  std::vector<std::string> storage{"maintenance"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  // The pointers are taken only once storage is complete. Adding a string later could move the
  // others and leave these pointing at freed or stale memory.
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  // Mirrors the null pointer that ends a real argv. It is not counted in the argc passed below.
  argv.push_back(nullptr);

  // Every row must parse without error, since a failure inside getFlags exits the whole test
  // program.
  const flags got = getFlags(static_cast<int>(storage.size()), argv.data());

  EXPECT_EQ(got.isTokenGiven, c.token.has_value());
  // Without a given token the result is a random number, so there is no fixed text to compare.
  if (c.token) {
    EXPECT_EQ(got.token, *c.token);
  }
  // The bytes were overwritten where they are, each argument keeping its length.
  std::vector<std::string> shown;
  for (size_t i = 1; i < storage.size(); ++i) {
    // The array must still point at the original memory. Redirecting a pointer to a masked copy
    // would satisfy the text comparison while the real bytes stayed readable.
    EXPECT_EQ(argv[i], storage[i].data());
    // Copies by the original size instead of stopping at the first NUL, so a value cut short by an
    // early NUL would be noticed.
    shown.emplace_back(argv[i], storage[i].size());
  }
  EXPECT_EQ(shown, c.shown);
}

// Blanking counts bytes, not characters: the two-byte letters in "\xc3\xa9t\xc3\xa9" make five
// bytes, so five x's are wanted. In the row with three tokens the last one is returned, yet all
// three must be overwritten.
INSTANTIATE_TEST_SUITE_P(
    Forms, GetFlagsBlankTest,
    testing::Values(
        BlankCase{"ShortNextArgument", {"-u", "-t", "s3cret"}, "s3cret", {"-u", "-t", "xxxxxx"}},
        BlankCase{"ShortAttached", {"-ts3cret"}, "s3cret", {"-txxxxxx"}},
        BlankCase{"LongNextArgument", {"--token", "s3cret"}, "s3cret", {"--token", "xxxxxx"}},
        BlankCase{"LongEqualsKeepsName", {"--token=s3cret"}, "s3cret", {"--token=xxxxxx"}},
        BlankCase{"ClusterAttached", {"-uts3cret"}, "s3cret", {"-utxxxxxx"}},
        BlankCase{"ClusterNextArgument", {"-ut", "s3cret"}, "s3cret", {"-ut", "xxxxxx"}},
        BlankCase{"LetterAfterDoubleDashEquals", {"--t=s3cret"}, "s3cret", {"--t=xxxxxx"}},
        BlankCase{"LetterAfterDoubleDashNext", {"--t", "s3cret"}, "s3cret", {"--t", "xxxxxx"}},
        BlankCase{"DashedValue", {"-t", "-h"}, "-h", {"-t", "xx"}},
        BlankCase{"EqualsInsideValue", {"--token=a=b"}, "a=b", {"--token=xxx"}},
        BlankCase{
            "MultibyteValueByteForByte", {"-t\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9", {"-txxxxx"}},
        BlankCase{"EveryReplacedValue",
                  {"-t", "first", "--token=second", "-tthird"},
                  "third",
                  {"-t", "xxxxx", "--token=xxxxxx", "-txxxxx"}},
        BlankCase{"OtherOptionsStay",
                  {"-l", "127.0.0.1:1", "-t", "s3cret", "-f", "t-folder", "-u"},
                  "s3cret",
                  {"-l", "127.0.0.1:1", "-t", "xxxxxx", "-f", "t-folder", "-u"}},
        BlankCase{"EmptyValue", {"--token="}, "", {"--token="}},
        // Arguments after the end of options are not read, so nothing in them
        // is the token.
        BlankCase{"UnreadArgumentsStay",
                  {"serve", "-t", "s3cret"},
                  std::nullopt,
                  {"serve", "-t", "s3cret"}}),
    [](const testing::TestParamInfo<BlankCase>& param_info) { return param_info.param.name; });

TEST(UsageTest, ExactText) {
  // The golden text is shared with the end-to-end test of the program's output.
  std::ifstream golden(MAINTENANCE_SOURCE_DIR "/testdata/usage.txt", std::ios::binary);
  // Takes the file byte for byte. As kUsage has no final line feed, the golden file must end
  // without one too.
  const std::string want{std::istreambuf_iterator<char>(golden), {}};
  // A file that cannot be opened reads as empty, so this stops with a clearer failure than a long
  // text difference.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(kUsage, want);
}

// The column is counted from zero: four spaces, the 27 characters of the --listen option and six
// more spaces put its description at index 37.
TEST(UsageTest, OptionDescriptionsStartAtColumn37) {
  std::vector<std::string> lines;
  std::string text(kUsage);
  for (size_t start = 0;;) {
    // On the last line end is npos, and the huge count end - start makes substr stop at the end of
    // the text. A final line feed would add an empty fifteenth entry.
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Must stop the test on a mismatch, because the loop below indexes the vector without further
  // checks.
  ASSERT_EQ(lines.size(), 14u);
  // The numbers count from one and name the lines that describe -l, -f, -u and -t. Adding or
  // moving an option means changing this list and the line count.
  for (int line : {6, 7, 8, 11}) {
    const std::string& l = lines[line - 1];
    // Guarantees that indexes 35 to 37 exist before they are read.
    ASSERT_GT(l.size(), 38u) << line;
    EXPECT_EQ(l.substr(0, 4), "    ") << line;
    EXPECT_EQ(l[35], ' ') << line;
    EXPECT_EQ(l[36], ' ') << line;
    EXPECT_NE(l[37], ' ') << line;
  }
}

// Parses a token as the integer it spells, checking its form on the way.
uint64_t tokenValue(const std::string& token) {
  EXPECT_FALSE(token.empty());
  // The largest value, 2^63 - 1, is 9223372036854775807, which has 19 digits.
  EXPECT_LE(token.size(), 19u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
  // Refuses leading zeros, so each number has one spelling and comparing strings is the same as
  // comparing values.
  EXPECT_TRUE(token == "0" || token.front() != '0') << token;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Also catches a number too large for 64 bits, which from_chars reports as an error while
  // leaving value at 0.
  EXPECT_EQ(error, std::errc()) << token;
  // Parsing must use up the whole token, not just a leading run of digits.
  EXPECT_EQ(end, token.data() + token.size()) << token;
  return value;
}

TEST(RandomTokenTest, DecimalBelowTwoToThe63AndFresh) {
  // An exclusive bound. It fits because uint64_t reaches 2^64 - 1.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::set<std::string> seen;
  bool upper_half = false;
  for (int i = 0; i < 200; ++i) {
    web::Result<std::string> token = makeRandomToken();
    // Ends the test if the random source failed, since the token is dereferenced next.
    ASSERT_TRUE(token.has_value()) << token.error().message;
    uint64_t value = tokenValue(*token);
    EXPECT_LT(value, kLimit) << *token;
    // Becomes true once a draw reaches 2^62, that is, once the highest bit that is kept has been
    // set.
    upper_half = upper_half || value >= kLimit / 2;
    seen.insert(*token);
  }
  // The 200 draws form 19900 pairs over 2^63 values, so a chance repeat has a probability of about
  // 2 in 10^15.
  EXPECT_EQ(seen.size(), 200u) << "tokens repeat";
  // With 200 uniform draws, missing the upper half of the range is a 2^-200 event:
  // it would mean the high bits are never filled.
  EXPECT_TRUE(upper_half);
}

}  // namespace
}  // namespace maintenance::cli::internal
