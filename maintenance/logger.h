// The component logger: a tree of loggers whose lines name the chain of
// components from the root down, rendered as coloured console lines on
// standard error. Loggers never change once made and may be used from any
// thread; each line is built in its own buffer and written with one write.
// The minimum level is one value for the whole process, set by GetZeroLog.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "web/result.h"

namespace maintenance {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// Integers that print as numbers; char prints as a character, bool as a word.
template <class T>
concept SignedNumber = std::signed_integral<T> && !std::same_as<T, char>;
template <class T>
concept UnsignedNumber =
    std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// One argument of Sprintf with its type erased. It views the caller's value,
// so it must not outlive the call it was made for.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kChar, kNil };

  FormatArg(bool value) : kind_(Kind::kBool), bool_(value) {}
  FormatArg(char value) : kind_(Kind::kChar), char_(value) {}
  template <SignedNumber T>
  FormatArg(T value) : kind_(Kind::kInt), int_(value) {}
  template <UnsignedNumber T>
  FormatArg(T value) : kind_(Kind::kUint), uint_(value) {}
  template <std::floating_point T>
  FormatArg(T value)
      : kind_(Kind::kFloat),
        float_(static_cast<double>(value)),
        single_(std::is_same_v<T, float>) {}
  FormatArg(std::string_view value) : kind_(Kind::kString), string_(value) {}
  FormatArg(const std::string& value) : kind_(Kind::kString), string_(value) {}
  FormatArg(const char* value)
      : kind_(value == nullptr ? Kind::kNil : Kind::kString),
        string_(value == nullptr ? std::string_view() : std::string_view(value)) {}
  FormatArg(char* value) : FormatArg(static_cast<const char*>(value)) {}
  FormatArg(const std::filesystem::path& value) : kind_(Kind::kString), string_(value.native()) {}
  FormatArg(const web::Error& value) : kind_(Kind::kString), string_(value.message) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}

  Kind kind() const { return kind_; }
  std::string_view string() const { return string_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  // Whether a floating-point value came as a float, whose shortest form is shorter.
  bool single() const { return single_; }
  bool bool_value() const { return bool_; }
  char char_value() const { return char_; }

 private:
  Kind kind_;
  std::string_view string_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  bool single_ = false;
  bool bool_ = false;
  char char_ = 0;
};

// Formats `format` printf-style with `args`. Verbs: %v (natural form), %s,
// %d, %q (double-quoted with backslash escapes; single-quoted for a
// character), %x and %X (hexadecimal; the bytes of a text), %c, %t, %o, %b,
// %e, %f, %g and %%, with the flags "-+# 0", a width and a precision.
// Never fails: a missing argument shows as "%!d(MISSING)", a verb that does
// not suit its argument as "%!d(string=text)", a format ending in "%" as
// "%!(NOVERB)", and unused arguments as "%!(EXTRA int=1, string=x)".
std::string VSprintf(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, {});
  } else {
    const FormatArg erased[] = {FormatArg(args)...};
    return VSprintf(format, erased);
  }
}

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes the error's text as the message of a line at level error.
  virtual void Error(const web::Error& error) const = 0;
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const;
  // Writes one line at level fatal, whatever the minimum level, and ends the
  // process with status 1, also when the line could not be written.
  template <class... Args>
  [[noreturn]] void Fatal(std::string_view format, const Args&... args) const;
  // A new child of this logger for `component`; this logger is not changed.
  virtual std::shared_ptr<const Logger> GetLog(std::string_view component) const = 0;
  template <class... Args>
  void Info(std::string_view format, const Args&... args) const;
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const;
  // Writes at level debug, which shows only when the root was made with debug on.
  template <class... Args>
  void Verbose(std::string_view format, const Args&... args) const;
  template <class... Args>
  void Warning(std::string_view format, const Args&... args) const;

 protected:
  // Renders and writes one line at `level`, unless the level is below the
  // process-wide minimum; a fatal line is always written.
  virtual void Write(Level level, std::string_view message) const = 0;
};

template <class... Args>
void Logger::Errorf(std::string_view format, const Args&... args) const {
  Write(Level::kError, Sprintf(format, args...));
}
template <class... Args>
void Logger::Fatal(std::string_view format, const Args&... args) const {
  Write(Level::kFatal, Sprintf(format, args...));
  // At once: no exit handlers or static destructors run while other threads
  // may still be serving.
  std::_Exit(1);
}
template <class... Args>
void Logger::Info(std::string_view format, const Args&... args) const {
  Write(Level::kInfo, Sprintf(format, args...));
}
template <class... Args>
void Logger::Printf(std::string_view format, const Args&... args) const {
  Write(Level::kInfo, Sprintf(format, args...));
}
template <class... Args>
void Logger::Verbose(std::string_view format, const Args&... args) const {
  Write(Level::kDebug, Sprintf(format, args...));
}
template <class... Args>
void Logger::Warning(std::string_view format, const Args&... args) const {
  Write(Level::kWarn, Sprintf(format, args...));
}

// Sets the process-wide minimum level (info, or debug when `debug` is set)
// and returns a new root logger that writes to standard error.
std::shared_ptr<const Logger> GetZeroLog(bool debug);

}  // namespace maintenance
