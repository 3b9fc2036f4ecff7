/*
 * Checks ParseArgs with a table of command lines, and HelpText with a few direct calls. Each row
 * gives a case name, the arguments, the fields wanted and the error text, which is empty for a
 * successful parse. One test body serves the whole table and compares the result field by field.
 * Since the defaults of Want repeat those of Args, a row names only what its command line changes,
 * and a value stored in the wrong field shows up as well.
 */
#include "cmd/maintenancectl/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/parse_case.h"

namespace maintenance::ctl {
namespace {

using std::chrono::milliseconds;

// What a successful parse must give; the defaults unless a case says otherwise.
struct Want {
  // The rows set these fields with designated initializers, which C++ accepts only in the order of
  // declaration, so moving a field can break them. With kHelp as the default, the help rows need
  // to name only their topic.
  Command command = Command::kHelp;
  std::string help_topic{};
  std::string assets = "assets";
  std::string server_host = "localhost";
  std::string server_port = "8000";
  // For an IPv6 address the authority keeps the brackets that the host loses: "[::1]:8080" against
  // "::1".
  std::string authority = "localhost:8000";
  std::string token_file{};
  // Empty for commands other than upload; otherwise all four, with "" in third place when no
  // language is given.
  std::vector<std::string> target{};  // host, page, lang, file
  std::string probe_host{};
  milliseconds timeout{2000};
  bool probe_health = false;
  // Written out, not taken from kDefaultPages, so a changed constant fails here. The seed help
  // text names the same folder and has to follow such a change.
  std::string seed_from = "/usr/share/maintenance/assets";
};

using ParseCase = test_support::ParseCase<Want>;

class ParseArgsTest : public testing::TestWithParam<ParseCase> {};

// Runs once for each row, under the row's own name. A further field in Args needs a default in
// Want and a comparison here, or a wrong value in it goes unnoticed.
TEST_P(ParseArgsTest, ReadsTheCommandLine) {
  const ParseCase& c = GetParam();
  web::Result<Args> got = ParseArgs(c.args);
  // The lines below read through got, which holds an Args only after a successful parse, so a
  // false result has to end the test here.
  if (!test_support::ParsedAsWanted(got, c)) return;
  EXPECT_EQ(got->command, c.want.command);
  EXPECT_EQ(got->help_topic, c.want.help_topic);
  // Compared for commands that take no folder too, where "assets" must be left standing.
  EXPECT_EQ(got->assets, c.want.assets);
  EXPECT_EQ(got->server.host, c.want.server_host);
  EXPECT_EQ(got->server.port, c.want.server_port);
  EXPECT_EQ(got->server.authority, c.want.authority);
  EXPECT_EQ(got->token_file, c.want.token_file);
  std::vector<std::string> target;
  // A parse that sets no host leaves target empty, which matches the default in Want. The page,
  // language and file are therefore compared only when there is a host.
  if (!got->host.empty()) target = {got->host, got->page, got->lang, got->file};
  EXPECT_EQ(target, c.want.target);
  EXPECT_EQ(got->probe_host, c.want.probe_host);
  // Compared in milliseconds: the row with "0.25" wants 250, from 2 * 100 and 5 * 10.
  EXPECT_EQ(got->timeout, c.want.timeout);
  EXPECT_EQ(got->probe_health, c.want.probe_health);
  EXPECT_EQ(got->seed_from, c.want.seed_from);
}

// Shared by the rows that give --token with a separate value and with '='. The text is fixed and
// holds no part of the token, so echoing the value would not match it.
const std::string kTokenRefused =
    "--token is not taken: a token on the command line can be read by other users; use "
    "--token-file FILE or standard input";

// Several rows pin down an order of steps. 'upload --help' must give help although arguments are
// missing, so help has to return before the count check. In '--health extra' the flag must leave
// "extra" as an argument, which probe then refuses. '--timeout -1' must fail as a bad number of
// seconds, not as an unknown option, since the value is taken without a look at its dash. The
// first member of each row becomes part of the test's name, so it must be unique and made of
// letters and digits, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    testing::Values(
        ParseCase{"HelpAlone", {"--help"}, {}, ""},
        ParseCase{"HelpOfACommand", {"upload", "-h"}, {.help_topic = "upload"}, ""},
        ParseCase{"HelpWordForACommand", {"help", "probe"}, {.help_topic = "probe"}, ""},
        ParseCase{"HelpForNoSuchCommand", {"help", "serve"}, {}, "unknown command \"serve\""},
        ParseCase{
            "HelpWinsOverMissingArguments", {"upload", "--help"}, {.help_topic = "upload"}, ""},
        ParseCase{"Version", {"-v"}, {.command = Command::kVersion}, ""},
        ParseCase{"NoCommand", {}, {}, "no command given"},
        ParseCase{"UnknownCommand", {"serve"}, {}, "unknown command \"serve\""},
        ParseCase{"UnknownLeadingOption", {"--verbose"}, {}, "unknown option --verbose"},
        ParseCase{"LintDefaultsToAssets", {"lint"}, {.command = Command::kLint}, ""},
        ParseCase{"LintFolder",
                  {"lint", "/srv/assets"},
                  {.command = Command::kLint, .assets = "/srv/assets"},
                  ""},
        ParseCase{"LintFolderAfterDoubleDash",
                  {"lint", "--", "--odd"},
                  {.command = Command::kLint, .assets = "--odd"},
                  ""},
        ParseCase{"LintTwoFolders",
                  {"lint", "a", "b"},
                  {},
                  "lint takes at most one argument, the assets folder"},
        ParseCase{"LintTakesNoServer",
                  {"lint", "--server", "http://x"},
                  {},
                  "unknown option --server for lint"},
        ParseCase{"SeedFromTheDefaultPages",
                  {"seed", "/assets"},
                  {.command = Command::kSeed, .assets = "/assets"},
                  ""},
        ParseCase{"SeedFromAFolder",
                  {"seed", "--from=/opt/pages", "/assets"},
                  {.command = Command::kSeed, .assets = "/assets", .seed_from = "/opt/pages"},
                  ""},
        ParseCase{"SeedNeedsTheAssetsFolder",
                  {"seed", "--from", "/opt/pages"},
                  {},
                  "seed needs one argument, the assets folder"},
        ParseCase{"SeedFromNothing", {"seed", "--from=", "/assets"}, {}, "--from needs a folder"},
        ParseCase{"UploadWithoutLanguage",
                  {"upload", "shop.example", "index", "p.html"},
                  {.command = Command::kUpload, .target = {"shop.example", "index", "", "p.html"}},
                  ""},
        ParseCase{"UploadWithLanguageAndOptions",
                  {"upload", "--server=http://127.0.0.1:9000/", "--token-file", "t.txt",
                   "shop.example", "maintenance", "it", "p.html"},
                  {.command = Command::kUpload,
                   .server_host = "127.0.0.1",
                   .server_port = "9000",
                   .authority = "127.0.0.1:9000",
                   .token_file = "t.txt",
                   .target = {"shop.example", "maintenance", "it", "p.html"}},
                  ""},
        ParseCase{"UploadOptionsBetweenArguments",
                  {"upload", "h.example", "--token-file=t", "404", "p.html"},
                  {.command = Command::kUpload,
                   .token_file = "t",
                   .target = {"h.example", "404", "", "p.html"}},
                  ""},
        // Validation of the target is the upload's own step, with the service's texts.
        ParseCase{"UploadTargetNotCheckedHere",
                  {"upload", "Bad Host", "about", "EN", "-"},
                  {.command = Command::kUpload, .target = {"Bad Host", "about", "EN", "-"}},
                  ""},
        ParseCase{"UploadTooFewArguments",
                  {"upload", "shop.example", "index"},
                  {},
                  "upload needs HOST PAGE [LANG] FILE"},
        ParseCase{"UploadTooManyArguments",
                  {"upload", "a", "b", "c", "d", "e"},
                  {},
                  "upload needs HOST PAGE [LANG] FILE"},
        ParseCase{"UploadRefusesATokenOption",
                  {"upload", "--token", "s3cret", "h", "index", "f"},
                  {},
                  kTokenRefused},
        ParseCase{"UploadRefusesATokenWithEquals",
                  {"upload", "--token=s3cret", "h", "index", "f"},
                  {},
                  kTokenRefused},
        ParseCase{"UploadEmptyTokenFile",
                  {"upload", "--token-file=", "h", "index", "f"},
                  {},
                  "--token-file needs a file name"},
        ParseCase{"ShortOptionsAreNotTaken",
                  {"upload", "-s", "http://x", "h", "index", "f"},
                  {},
                  "unknown option -s for upload"},
        ParseCase{"ValueMissingAtTheEnd",
                  {"upload", "h", "index", "f", "--server"},
                  {},
                  "--server needs a value"},
        ParseCase{"HttpsRefused",
                  {"probe", "--server", "https://127.0.0.1"},
                  {},
                  "invalid server URL \"https://127.0.0.1\": only http:// URLs are supported"},
        ParseCase{"ProbeDefaults", {"probe"}, {.command = Command::kProbe}, ""},
        ParseCase{"ProbeEverything",
                  {"probe", "--server", "http://[::1]:8080", "--host", "shop.example", "--timeout",
                   "0.25"},
                  {.command = Command::kProbe,
                   .server_host = "::1",
                   .server_port = "8080",
                   .authority = "[::1]:8080",
                   .probe_host = "shop.example",
                   .timeout = milliseconds(250)},
                  ""},
        ParseCase{"ProbeWholeSeconds",
                  {"probe", "--timeout=10"},
                  {.command = Command::kProbe, .timeout = milliseconds(10000)},
                  ""},
        ParseCase{"ProbeZeroTimeout",
                  {"probe", "--timeout=0"},
                  {},
                  "invalid --timeout \"0\": give the seconds as a number from 0.001 to 86400"},
        ParseCase{"ProbeNegativeTimeout",
                  {"probe", "--timeout", "-1"},
                  {},
                  "invalid --timeout \"-1\": give the seconds as a number from 0.001 to 86400"},
        ParseCase{"ProbeTimeoutWithUnit",
                  {"probe", "--timeout", "2s"},
                  {},
                  "invalid --timeout \"2s\": give the seconds as a number from 0.001 to 86400"},
        ParseCase{"ProbeTimeoutBareDot",
                  {"probe", "--timeout", "."},
                  {},
                  "invalid --timeout \".\": give the seconds as a number from 0.001 to 86400"},
        ParseCase{"ProbeHostWithLineBreak",
                  {"probe", "--host", "a\r\nX: y"},
                  {},
                  "--host holds a control character"},
        ParseCase{"ProbeTakesNoArguments", {"probe", "extra"}, {}, "probe takes no arguments"},
        ParseCase{"ProbeHealth",
                  {"probe", "--health", "--timeout", "1"},
                  {.command = Command::kProbe, .timeout = milliseconds(1000), .probe_health = true},
                  ""},
        ParseCase{
            "ProbeHealthTakesNoValue", {"probe", "--health=yes"}, {}, "--health takes no value"},
        ParseCase{"ProbeHealthDoesNotEatTheNextArgument",
                  {"probe", "--health", "extra"},
                  {},
                  "probe takes no arguments"},
        ParseCase{"HealthIsProbesOnly",
                  {"upload", "--health", "h", "index", "f"},
                  {},
                  "unknown option --health for upload"}),
    [](const auto& param) { return param.param.name; });

TEST(HelpTextTest, EachCommandHasItsOwnAndUnknownOnesGetTheGeneral) {
  // The line feed at the end makes the whole usage line count, so an option added to that line
  // must be added here; the text below it may change freely.
  EXPECT_TRUE(HelpText("lint").starts_with("Usage: maintenancectl lint [ASSETS]\n"));
  EXPECT_TRUE(HelpText("upload").starts_with(
      "Usage: maintenancectl upload [--server URL] [--token-file FILE] HOST PAGE [LANG] FILE\n"));
  EXPECT_TRUE(HelpText("probe").starts_with(
      "Usage: maintenancectl probe [--server URL] [--host HOST] [--timeout SECONDS] "
      "[--health]\n"));
  EXPECT_TRUE(HelpText("seed").starts_with("Usage: maintenancectl seed [--from DIR] ASSETS\n"));
  // The empty name matches no command and so reaches the fallback at the end of HelpText.
  EXPECT_TRUE(HelpText("").starts_with("Usage: maintenancectl <command> [options] [arguments]\n"));
  // ParseArgs depends on this equality to refuse 'help serve': if an unknown name gave some other
  // text, the topic would be accepted.
  EXPECT_EQ(HelpText("serve"), HelpText(""));
}

}  // namespace
}  // namespace maintenance::ctl
