/*
 * Holds the loggers to the exact bytes they write: colours, field order, lower-casing, quoting,
 * local time and exit status. Many tests build a root with internal::GetZeroLog from a fixed clock
 * and a sink of their own, log through it or a child, and compare what the sink received; others
 * hand a built Event straight to the renderer. Calls that end the process run as death tests, in a
 * child process whose status and standard error are checked. Time zone and minimum level are
 * process-wide, so a test sets up its zone and root before it logs.
 */
#include "maintenance/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/logger_internal.h"

namespace maintenance {
namespace {

using namespace std::chrono_literals;
using ::testing::ExitedWithCode;

// 2024-05-20 08:11:12.999 UTC: the fraction must not show.
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 20} + 8h + 11min + 12s + 999ms;

// Gives a logger the same instant at each call, so that the expected lines can spell out the time.
internal::Clock fixedClock() {
  return [] { return kNow; };
}

// Sets the process's time zone for one test and restores the old one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
    tzset();
  }
  // A variable that was not set is removed again rather than set to an empty text, which is a
  // different setting.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, as opposed to set to an empty text.
  std::optional<std::string> old_;
};

// Collects every line a logger writes, in order.
struct Captured {
  // Shared with the sinks, so that the text outlives this struct if a logger still holds a sink,
  // and all copies of a sink append to one string.
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  internal::Sink sink() const {
    return [text = text](std::string_view line) -> web::Result<void> {
      text->append(line);
      return {};
    };
  }
};

// kNow two hours east of UTC. The level ends in two resets because levelPart wraps an already
// coloured text in bold, and the component comes twice: once as a leading part and once as a
// trailing field, which RenderConsoleLine does not skip for it.
constexpr std::string_view kServiceFatalLine =
    "\x1b[90m2024-05-20T10:11:12+02:00\x1b[0m"
    " \x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m"
    " \x1b[36m[vy-maintenance]\x1b[0m"
    " \x1b[89mcannot open port\x1b[0m"
    " \x1b[36mcomponent=\x1b[0m\x1b[36m[vy-maintenance]\x1b[0m\n";

TEST(LoggerDeathTest, ServiceFatalLineIsWrittenToStderrThenExitsWithOne) {
  // A POSIX zone string counts hours west of UTC, so "-2" lies two hours east: 08:11:12 UTC shows
  // as 10:11:12+02:00.
  ScopedTimeZone zone("CEST-2");
  EXPECT_EXIT(internal::GetZeroLog(false, fixedClock(), internal::WriteStderr)
                  ->GetLog("vy-maintenance")
                  ->Fatal("Cannot Open Port"),
              ExitedWithCode(1), ::testing::Eq(std::string(kServiceFatalLine)));
}

// NO_COLOR set and not empty: the same line, each SGR sequence removed.
TEST(LoggerDeathTest, NoColorWritesTheLineWithoutItsColours) {
  // The variable is set inside the statement, so it changes only the child process's environment.
  // A plain string is searched for as a regular expression anywhere in the output; the anchors
  // make it cover the whole of it. The real clock and zone are in use, hence the loose pattern for
  // the time.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        GetZeroLog(false)->GetLog("vy-maintenance")->Fatal("Port %d: %s", 80, "Taken");
      },
      ExitedWithCode(1),
      "^[-0-9T:+Z]+ FTL \\[vy-maintenance\\] port 80: taken component=\\[vy-maintenance\\]\n$");
  // Set but empty, it asks for nothing.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "", 1);
        GetZeroLog(false)->Fatal("Lost");
      },
      ExitedWithCode(1), "\x1b\\[1m\x1b\\[31mFTL");
}

TEST(LoggerTest, WithoutColourRemovesEverySgrSequenceAndNothingElse) {
  EXPECT_EQ(internal::WithoutColour(kServiceFatalLine),
            "2024-05-20T10:11:12+02:00 FTL [vy-maintenance] cannot open port "
            "component=[vy-maintenance]\n");
  // Several parameters joined by semicolons still make one sequence: the scan passes over "1;31"
  // and drops everything up to the "m".
  EXPECT_EQ(internal::WithoutColour("a\x1b[1;31mb\x1b[0m"), "ab");
  // What is not a whole SGR sequence stays as it is.
  for (std::string_view kept : {"\x1b[", "\x1b[12", "\x1b[1;2H", "x\x1bm", "[0m", "\x1b"}) {
    // For "\x1b[1;2H" the scan stops at "H" instead of "m", so the escape byte is copied and the
    // rest follows as ordinary characters. "\x1b[12" runs out of text before any "m" and is kept
    // in the same way.
    EXPECT_EQ(internal::WithoutColour(kept), kept);
  }
}

TEST(LoggerDeathTest, FatalWritesWhateverTheDebugFlag) {
  // The flag moves the minimum level between debug and info, and a fatal line must pass either.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    EXPECT_EXIT(GetZeroLog(debug)->GetLog("vy-maintenance")->Fatal("Port %d: %s", 80, "Taken"),
                ExitedWithCode(1),
                "^\x1b\\[90m[-0-9T:+Z]+\x1b\\[0m \x1b\\[1m\x1b\\[31mFTL\x1b\\[0m\x1b\\[0m "
                "\x1b\\[36m\\[vy-maintenance\\]\x1b\\[0m \x1b\\[89mport 80: taken\x1b\\[0m "
                "\x1b\\[36mcomponent=\x1b\\[0m\x1b\\[36m\\[vy-maintenance\\]\x1b\\[0m\n$");
  }
}

TEST(LoggerDeathTest, FatalExitsWithOneWhenTheLineCannotBeWritten) {
  // The count is shared so that copies of the sink go on from the same number.
  auto calls = std::make_shared<int>(0);
  internal::Sink failing_once = [calls](std::string_view line) -> web::Result<void> {
    // Only the first write, the log line itself, fails. The notice that follows goes to the real
    // standard error, where the death test can read it.
    if ((*calls)++ == 0) return web::Fail("write /dev/stderr: no space left on device");
    return internal::WriteStderr(line);
  };
  EXPECT_EXIT(internal::GetZeroLog(false, fixedClock(), failing_once)->Fatal("Lost"),
              ExitedWithCode(1),
              ::testing::Eq("log line not written: write /dev/stderr: no space left on device\n"));
}

// Unlike the console line, this one has no level, colour or zone offset, and the message keeps its
// capitals.
TEST(PlainLoggerTest, LineIsLocalDateAndTimeThenTheMessage) {
  ScopedTimeZone zone("CEST-2");
  EXPECT_EQ(internal::PlainLine(kNow, "open /srv/assets: no such file or directory"),
            "2024/05/20 10:11:12 open /srv/assets: no such file or directory\n");
}

TEST(PlainLoggerDeathTest, FatalWritesTheLineThenExitsWithOne) {
  // PlainFatal is given no clock here, so the pattern fixes the shape of the stamp and not its
  // value.
  EXPECT_EXIT(PlainFatal("open assets: not a directory"), ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open assets: not a "
              "directory\n$");
}

TEST(LoggerTest, WriteFailureIsReportedInANoticeLine) {
  std::vector<std::string> writes;
  internal::Sink failing = [&writes](std::string_view line) -> web::Result<void> {
    // The line is recorded before the failure is returned, so that the refused line can be
    // examined too.
    writes.emplace_back(line);
    if (writes.size() == 1) return web::Fail("write /dev/stderr: broken pipe");
    return {};
  };
  internal::GetZeroLog(false, fixedClock(), failing)->Info("Hello");
  // Stops the test here on a wrong count, since the checks below index both entries.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], ::testing::HasSubstr("hello"));
  EXPECT_EQ(writes[1], "log line not written: write /dev/stderr: broken pipe\n");
}

TEST(LoggerTest, TimeIsLocalRfc3339WithWholeSeconds) {
  struct Case {
    const char* name;
    const char* zone;
    std::string_view want;
  };
  // An offset of zero is written as "Z". For "NST+3:30" the offset is -210 minutes: the sign is
  // printed apart and 210 splits into 3 hours and 30 minutes, so 08:11:12 becomes 04:41:12-03:30.
  const Case cases[] = {
      {"utc", "UTC0", "2024-05-20T08:11:12Z"},
      {"east", "CEST-2", "2024-05-20T10:11:12+02:00"},
      {"west_with_minutes", "NST+3:30", "2024-05-20T04:41:12-03:30"},
      {"past_midnight", "LINT-14", "2024-05-20T22:11:12+14:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so the former zone is back before the next case sets its own.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(internal::FormatTime(kNow), c.want);
  }
}

// Lines of loggers in a UTC zone, built by `write` on a fresh root.
struct LineCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::function<void(const Logger& root)> write;
  // All the sink received, which may be several lines.
  std::string want;
};

class LoggerLineTest : public ::testing::TestWithParam<LineCase> {};

constexpr std::string_view kTime = "\x1b[90m2024-05-20T08:11:12Z\x1b[0m ";
constexpr std::string_view kInf = "\x1b[32mINF\x1b[0m ";

// Builds an expected info line. Both forms of the component are taken as they are to appear: the
// caller does the lower-casing and, for the trailing value, the quoting. The line feed is
// included, so results can be joined for cases that log more than once.
std::string line(std::string_view component, std::string_view message,
                 std::string_view trailing_value) {
  std::string out(kTime);
  out.append(kInf);
  out.append("\x1b[36m").append(component).append("\x1b[0m ");
  out.append("\x1b[89m").append(message).append("\x1b[0m ");
  out.append("\x1b[36mcomponent=\x1b[0m\x1b[36m").append(trailing_value).append("\x1b[0m\n");
  return out;
}

TEST_P(LoggerLineTest, RendersExactBytes) {
  // The zone is applied when a line is rendered, so it has to be in place before the case logs.
  ScopedTimeZone zone("UTC0");
  Captured captured;
  auto root = internal::GetZeroLog(false, fixedClock(), captured.sink());
  GetParam().write(*root);
  EXPECT_EQ(*captured.text, GetParam().want);
}

// The leading component and message are never quoted; a trailing value is, if it holds a quote, a
// backslash or a byte outside 0x21 to 0x7E. So the space in "[a b]" and the bytes of "é" bring
// quotes in the field alone. Each byte of an invalid sequence gets its own replacement character:
// the cut-off "\xe2\x82" gives two.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoggerLineTest,
    ::testing::Values(
        LineCase{"root_shows_an_empty_component", [](const Logger& root) { root.Info("Up"); },
                 line("", "up", "")},
        LineCase{"grandchild_component_is_quoted_only_in_the_field",
                 [](const Logger& root) {
                   root.GetLog("vy-maintenance")->GetLog("cache")->Info("Miss");
                 },
                 line("[vy-maintenance] [cache]", "miss", "\"[vy-maintenance] [cache]\"")},
        LineCase{"capitals_are_lowered_but_not_the_field_name",
                 [](const Logger& root) { root.GetLog("Vy-Maintenance")->Info("Error: Page X"); },
                 line("[vy-maintenance]", "error: page x", "[vy-maintenance]")},
        LineCase{"non_ascii_capitals_are_lowered",
                 [](const Logger& root) { root.GetLog("ÉTÉ")->Info("ÀΣ İ"); },
                 line("[été]", "àσ i", "\"[été]\"")},
        LineCase{"empty_message_shows_nil", [](const Logger& root) { root.GetLog("a")->Info(""); },
                 line("[a]", "<nil>", "[a]")},
        LineCase{"empty_component_name_is_kept",
                 [](const Logger& root) { root.GetLog("")->Info("x"); }, line("[]", "x", "[]")},
        LineCase{
            "invalid_utf8_becomes_replacement_characters",
            [](const Logger& root) { root.GetLog("c\xff")->Info("bad \xe2\x82 end"); },
            line("[c\xef\xbf\xbd]", "bad \xef\xbf\xbd\xef\xbf\xbd end", "\"[c\xef\xbf\xbd]\"")},
        LineCase{"message_control_characters_stay_as_they_are",
                 [](const Logger& root) { root.GetLog("a b")->Info("One\nTwo\t3"); },
                 line("[a b]", "one\ntwo\t3", "\"[a b]\"")},
        LineCase{"component_control_characters_are_escaped_in_the_field",
                 [](const Logger& root) { root.GetLog("A\tB\\\"")->Info("x"); },
                 line("[a\tb\\\"]", "x", "\"[a\\tb\\\\\\\"]\"")},
        LineCase{"percent_in_an_argument_is_plain_text",
                 [](const Logger& root) { root.Info("%s", "100% Done"); },
                 line("", "100% done", "")},
        LineCase{"format_takes_numbers_texts_and_percent_signs",
                 [](const Logger& root) {
                   // "%%" gives one percent sign, and "%s" takes both a std::string and a
                   // std::string_view.
                   root.Info("%d%% %s %s", 42, std::string("Of"), std::string_view("All"));
                 },
                 line("", "42% of all", "")},
        LineCase{"siblings_keep_their_own_chains",
                 [](const Logger& root) {
                   auto a = root.GetLog("a");
                   auto b = a->GetLog("b");
                   auto c = a->GetLog("c");
                   // Logged in another order than the loggers were made: neither making "c" after
                   // "b" nor extending "c" by "d" may change the chain of another logger.
                   c->GetLog("d")->Info("1");
                   b->Info("2");
                   a->Info("3");
                 },
                 line("[a] [c] [d]", "1", "\"[a] [c] [d]\"") + line("[a] [b]", "2", "\"[a] [b]\"") +
                     line("[a]", "3", "[a]")}),
    [](const ::testing::TestParamInfo<LineCase>& param_info) { return param_info.param.name; });

TEST(LoggerTest, LevelTable) {
  struct Case {
    const char* name;
    std::optional<std::string> level;
    std::string_view want;
  };
  // Error, fatal and panic are bold as well as red. The match is exact, so "INFO" in capitals
  // counts as unknown and shows the same as no level.
  const Case cases[] = {
      {"trace", "trace", "\x1b[35mTRC\x1b[0m"},
      {"debug", "debug", "\x1b[33mDBG\x1b[0m"},
      {"info", "info", "\x1b[32mINF\x1b[0m"},
      {"warn", "warn", "\x1b[31mWRN\x1b[0m"},
      {"error", "error", "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m"},
      {"fatal", "fatal", "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m"},
      {"panic", "panic", "\x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m"},
      {"unknown", "INFO", "\x1b[1m???\x1b[0m"},
      {"absent", std::nullopt, "\x1b[1m???\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::Event event;
    // Without a level the field is left out entirely, which is not the same as a field with an
    // empty value.
    if (c.level) event.fields.push_back({"level", *c.level});
    // No time, component or message either: each shows as <nil>.
    EXPECT_EQ(internal::RenderConsoleLine(event),
              "\x1b[90m<nil>\x1b[0m " + std::string(c.want) +
                  " \x1b[36m<nil>\x1b[0m \x1b[89m<nil>\x1b[0m\n");
  }
}

TEST(LoggerTest, TrailingFieldsPutErrorFirstThenByteOrderAndTheLaterValueWins) {
  ScopedTimeZone zone("UTC0");
  internal::Event event;
  event.time = kNow;
  // Two fields are called "component", and the later "[New]" must replace "[old]" in both places
  // where it is shown. The "time" field is no trailer and does not replace event.time.
  event.fields = {
      {"level", "warn"},      {"zeta", "Z"},     {"component", "[old]"},
      {"error", "Disk Full"}, {"alpha", "x\"y"}, {"Beta", "ü"},
      {"component", "[New]"}, {"message", "M"},  {"time", "not a trailer"},
  };
  // After the error come the names in byte order, so "Beta" (0x42) precedes "alpha" (0x61). The
  // error's value keeps its capitals, while "Z" becomes "z"; names are never lowered.
  EXPECT_EQ(internal::RenderConsoleLine(event),
            std::string(kTime) +
                "\x1b[31mWRN\x1b[0m \x1b[36m[new]\x1b[0m \x1b[89mm\x1b[0m "
                "\x1b[36merror=\x1b[0m\x1b[31m\"Disk Full\"\x1b[0m "
                "\x1b[36mBeta=\x1b[0m\x1b[36m\"ü\"\x1b[0m "
                "\x1b[36malpha=\x1b[0m\x1b[36m\"x\\\"y\"\x1b[0m "
                "\x1b[36mcomponent=\x1b[0m\x1b[36m[new]\x1b[0m "
                "\x1b[36mzeta=\x1b[0m\x1b[36mz\x1b[0m\n");
}

TEST(LoggerTest, InvalidBytesInAFieldNameComeOutAsReplacementCharacters) {
  internal::Event event;
  // The byte 0xff becomes the three bytes of U+FFFD. Quotes depend on the value alone, so this
  // name stays without them.
  event.fields = {{"k\xff", "v"}, {"level", "info"}};
  EXPECT_EQ(internal::RenderConsoleLine(event),
            "\x1b[90m<nil>\x1b[0m \x1b[32mINF\x1b[0m \x1b[36m<nil>\x1b[0m \x1b[89m<nil>\x1b[0m "
            "\x1b[36mk\xef\xbf\xbd=\x1b[0m\x1b[36mv\x1b[0m\n");
}

TEST(LoggerTest, MinimumLevelIsSharedByAllLoggersAndSetByTheLastRoot) {
  ScopedTimeZone zone("UTC0");
  Captured first;
  Captured second;
  auto verbose_root = internal::GetZeroLog(true, fixedClock(), first.sink());
  EXPECT_EQ(internal::MinimumLevel(), Level::kDebug);
  verbose_root->Verbose("Shown");
  EXPECT_THAT(*first.text, ::testing::HasSubstr("DBG"));

  // Emptied so that the check below sees only what is written after the level has changed.
  first.text->clear();
  // This root raises the minimum for verbose_root as well, although that one was made with debug
  // on.
  auto quiet_root = internal::GetZeroLog(false, fixedClock(), second.sink());
  EXPECT_EQ(internal::MinimumLevel(), Level::kInfo);
  verbose_root->Verbose("Dropped");
  quiet_root->GetLog("a")->Verbose("Dropped");
  EXPECT_EQ(*first.text, "");
  EXPECT_EQ(*second.text, "");
  // The level is shared but the sinks are not: the warning still arrives at the first root's sink.
  verbose_root->Warning("Kept");
  EXPECT_THAT(*first.text, ::testing::HasSubstr("WRN"));
}

TEST(LoggerTest, ErrorWritesTheErrorsTextAtErrorLevel) {
  ScopedTimeZone zone("UTC0");
  Captured captured;
  // A root's component is an empty text and not absent, so its part shows as a bare pair of colour
  // sequences instead of "<nil>".
  internal::GetZeroLog(false, fixedClock(), captured.sink())
      ->Error(web::Error{"Stat X: No Such File", {}});
  EXPECT_EQ(*captured.text, std::string(kTime) +
                                "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m \x1b[36m\x1b[0m "
                                "\x1b[89mstat x: no such file\x1b[0m "
                                "\x1b[36mcomponent=\x1b[0m\x1b[36m\x1b[0m\n");
}

TEST(LoggerTest, StderrGetsOneWholeLinePerEventWithEscapesAsTheyAre) {
  // The process id keeps test processes that run at the same time out of each other's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("logger_test_" + std::to_string(getpid()));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const int saved = ::dup(STDERR_FILENO);
  // Must hold before standard error is redirected, because this copy is the only way back to it.
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDERR_FILENO);
  {
    // Only the child is kept; the caller's handle on the root is gone after this statement, and
    // the child must still be able to log.
    auto log = GetZeroLog(false)->GetLog("x");
    log->Info("One");
    log->Info("Two");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);

  std::ifstream in(file, std::ios::binary);
  // Reads the bytes unformatted, so that spaces and line feeds survive for the comparison.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  // MatchesRegex has to match the whole text, so a stray byte before, between or after the two
  // lines fails the test.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "\x1b\\[90m[-0-9T:+Z]+\x1b\\[0m \x1b\\[32mINF\x1b\\[0m \x1b\\[36m\\[x\\]"
                        "\x1b\\[0m \x1b\\[89mone\x1b\\[0m \x1b\\[36mcomponent=\x1b\\[0m\x1b\\[36m"
                        "\\[x\\]\x1b\\[0m\n"
                        "\x1b\\[90m[-0-9T:+Z]+\x1b\\[0m \x1b\\[32mINF\x1b\\[0m \x1b\\[36m\\[x\\]"
                        "\x1b\\[0m \x1b\\[89mtwo\x1b\\[0m \x1b\\[36mcomponent=\x1b\\[0m\x1b\\[36m"
                        "\\[x\\]\x1b\\[0m\n"));
}

}  // namespace
}  // namespace maintenance
