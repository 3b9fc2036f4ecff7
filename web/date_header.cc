/*
 * Writes each character of the date at a fixed offset, so the text does not depend on the locale.
 * FormatHttpDate fills a new string this way; CurrentHttpDate fills a buffer of its thread, and
 * only when the clock's second has changed.
 */
#include "web/date_header.h"

#include <array>

namespace web {

namespace {

// Indexed by tm_wday, which counts from Sunday as 0, so the order matters.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `value` must be within 0..99: 7 gives "07", but 100 would give ':' as its first character.
void putTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Writes exactly kHttpDateLength bytes to `out`.
void formatInto(char* out, std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  const char* day = kDays[static_cast<size_t>(tm.tm_wday)];
  const char* month = kMonths[static_cast<size_t>(tm.tm_mon)];
  int year = tm.tm_year + 1900;
  // Years outside 0..9999 cannot be written in four digits; clamp rather than overflow.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  out[0] = day[0], out[1] = day[1], out[2] = day[2], out[3] = ',', out[4] = ' ';
  putTwoDigits(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = month[0], out[9] = month[1], out[10] = month[2], out[11] = ' ';
  // 1994 is written as 19 and 94; the clamp above keeps both halves within two digits.
  putTwoDigits(out + 12, year / 100);
  putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  putTwoDigits(out + 17, tm.tm_hour);
  out[19] = ':';
  putTwoDigits(out + 20, tm.tm_min);
  out[22] = ':';
  putTwoDigits(out + 23, tm.tm_sec);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::string text(kHttpDateLength, ' ');
  formatInto(text.data(), t);
  return text;
}

std::string_view CurrentHttpDate() {
  // One cache per event-loop thread, so that no lock is shared between them.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[kHttpDateLength];
  std::time_t now = std::time(nullptr);
  // Tests for a different second, not a later one, so a clock set back also renews the text.
  if (now != cached_second) {
    formatInto(cached, now);
    cached_second = now;
  }
  // The length is passed because the buffer has no terminating null.
  return std::string_view(cached, kHttpDateLength);
}

}  // namespace web
