#include "web/message/http_date.h"

#include <array>
#include <ctime>

#include "base/text.h"

namespace web {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given proleptic Gregorian date, for any year;
// done by hand so that neither the time zone nor the C library's range matters.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLengths[m - 1];
}

// A cursor over the text that consumes exact pieces; every step fails once
// one has failed, so a parse reads as a straight line.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && text_.empty(); }

  void Literal(std::string_view lit) {
    if (ok_ && text_.substr(0, lit.size()) == lit) {
      text_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `n` ASCII digits.
  unsigned Digits(size_t n) {
    unsigned value = 0;
    if (!ok_ || text_.size() < n) {
      ok_ = false;
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      char c = text_[i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    text_.remove_prefix(n);
    return value;
  }

  // One of `names`, as its index.
  template <size_t N>
  unsigned OneOf(const std::array<std::string_view, N>& names) {
    if (ok_) {
      for (size_t i = 0; i < N; ++i) {
        if (text_.substr(0, names[i].size()) == names[i]) {
          text_.remove_prefix(names[i].size());
          return static_cast<unsigned>(i);
        }
      }
    }
    ok_ = false;
    return 0;
  }

  // "HH:MM:SS" as seconds into the day.
  int64_t TimeOfDay() {
    unsigned h = Digits(2);
    Literal(":");
    unsigned m = Digits(2);
    Literal(":");
    unsigned s = Digits(2);
    // A leap second (60) is allowed by the grammar and counts as the next second.
    if (h > 23 || m > 59 || s > 60) ok_ = false;
    return h * 3600 + m * 60 + s;
  }

 private:
  std::string_view text_;
  bool ok_ = true;
};

std::optional<int64_t> combine(const Scanner& s, int64_t year, unsigned month, unsigned day,
                               int64_t seconds) {
  if (!s.done() || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + seconds;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseImfFixdate(std::string_view text) {
  Scanner s(text);
  s.OneOf(kDays);
  s.Literal(", ");
  unsigned day = s.Digits(2);
  s.Literal(" ");
  unsigned month = s.OneOf(kMonths) + 1;
  s.Literal(" ");
  int64_t year = s.Digits(4);
  s.Literal(" ");
  int64_t seconds = s.TimeOfDay();
  s.Literal(" GMT");
  return combine(s, year, month, day, seconds);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> parseRfc850(std::string_view text) {
  Scanner s(text);
  s.OneOf(kLongDays);
  s.Literal(", ");
  unsigned day = s.Digits(2);
  s.Literal("-");
  unsigned month = s.OneOf(kMonths) + 1;
  s.Literal("-");
  int64_t yy = s.Digits(2);
  s.Literal(" ");
  int64_t seconds = s.TimeOfDay();
  s.Literal(" GMT");
  if (!s.done()) return std::nullopt;
  const int64_t now_year = civilFromDays(static_cast<int64_t>(std::time(nullptr)) / 86400).year;
  int64_t year = now_year - now_year % 100 + yy;
  if (year > now_year + 50) year -= 100;
  return combine(s, year, month, day, seconds);
}

// "Sun Nov  6 08:49:37 1994"; the day is space-padded, or zero-padded by some senders.
std::optional<int64_t> parseAsctime(std::string_view text) {
  Scanner s(text);
  s.OneOf(kDays);
  s.Literal(" ");
  unsigned month = s.OneOf(kMonths) + 1;
  s.Literal(" ");
  if (text.size() > 8 && text[8] == ' ') s.Literal(" ");
  unsigned day = text.size() > 8 && text[8] == ' ' ? s.Digits(1) : s.Digits(2);
  s.Literal(" ");
  int64_t seconds = s.TimeOfDay();
  s.Literal(" ");
  int64_t year = s.Digits(4);
  return combine(s, year, month, day, seconds);
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rest = unix_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const int64_t weekday = ((days % 7) + 11) % 7;
  std::string year = std::to_string(c.year);
  if (c.year >= 0 && year.size() < 4) year.insert(0, 4 - year.size(), '0');
  // "Sun, 06 Nov 1994 08:49:37 GMT", put together without temporaries.
  char text[64];
  size_t n = 0;
  const auto put = [&](std::string_view part) {
    for (char ch : part) text[n++] = ch;
  };
  const auto two = [&](int64_t v) {
    text[n++] = static_cast<char>('0' + v / 10);
    text[n++] = static_cast<char>('0' + v % 10);
  };
  put(kDays[static_cast<size_t>(weekday)]);
  put(", ");
  two(c.day);
  put(" ");
  put(kMonths[c.month - 1]);
  put(" ");
  put(year);
  put(" ");
  two(rest / 3600);
  put(":");
  two(rest / 60 % 60);
  put(":");
  two(rest % 60);
  put(" GMT");
  return std::string(text, n);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  text = TrimBlanks(text);
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

namespace {

// The text of the date a caller asked for last, formatted again only when
// the date changes. Each caller keeps its own per thread, so that no lock is
// shared between event loops and callers do not push out each other's date.
class LastDate {
 public:
  std::string_view Of(int64_t unix_seconds) {
    if (value_ != unix_seconds) {
      text_ = FormatHttpDate(unix_seconds);
      value_ = unix_seconds;
    }
    return text_;
  }

 private:
  std::optional<int64_t> value_;
  std::string text_;
};

}  // namespace

std::string_view HttpDateOf(int64_t unix_seconds) {
  thread_local LastDate last;
  return last.Of(unix_seconds);
}

std::string_view CurrentHttpDate() {
  thread_local LastDate last;
  return last.Of(static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace web
