// The program's two loggers, which write every line it puts on standard
// error outside the command line's messages. The component logger: a tree
// of loggers whose lines name the chain of components from the root down,
// rendered as coloured console lines. The plain logger: one dated line for
// the failure that ends a running service. Loggers never change once made
// and may be used from any thread; each line is built in its own buffer and
// written with one write. The minimum level is one value for the whole
// process, set by GetZeroLog.
#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace maintenance {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// A named value of a line that Logger::Line makes.
struct LogField {
  std::string_view name;
  std::string_view value;
};

// The operations that take a format read it as printf does (fmt::sprintf):
// "%s" for a text, "%d" for a number, "%%" for a percent sign. The format is
// always the program's own; a text from outside is passed as an argument.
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
  // The coloured console line, ended by a line feed, that this logger would
  // write at `level` for `message` and `fields`, stamped now, for a caller
  // that writes lines itself (in batches). Unlike a message, the fields'
  // values keep their case; a value with a blank, a quote, a backslash, a
  // control or a non-ASCII character is quoted and escaped.
  virtual std::string Line(Level level, std::string_view message,
                           std::span<const LogField> fields) const = 0;
  // What Line stamps a line with, and the text of its "component" field
  // ("[a] [b]"), for a caller that renders many lines of one shape itself.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::string ComponentText() const = 0;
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

 private:
  // Formats `format` with `args` and writes the text at `level`.
  void Format(Level level, std::string_view format, fmt::printf_args args) const;
};

template <class... Args>
void Logger::Errorf(std::string_view format, const Args&... args) const {
  Format(Level::kError, format, fmt::make_printf_args(args...));
}
template <class... Args>
void Logger::Fatal(std::string_view format, const Args&... args) const {
  Format(Level::kFatal, format, fmt::make_printf_args(args...));
  // At once: no exit handlers or static destructors run while other threads
  // may still be serving.
  std::_Exit(1);
}
template <class... Args>
void Logger::Info(std::string_view format, const Args&... args) const {
  Format(Level::kInfo, format, fmt::make_printf_args(args...));
}
template <class... Args>
void Logger::Printf(std::string_view format, const Args&... args) const {
  Format(Level::kInfo, format, fmt::make_printf_args(args...));
}
template <class... Args>
void Logger::Verbose(std::string_view format, const Args&... args) const {
  Format(Level::kDebug, format, fmt::make_printf_args(args...));
}
template <class... Args>
void Logger::Warning(std::string_view format, const Args&... args) const {
  Format(Level::kWarn, format, fmt::make_printf_args(args...));
}

// Sets the process-wide minimum level (info, or debug when `debug` is set)
// and returns a new root logger that writes to standard error.
std::shared_ptr<const Logger> GetZeroLog(bool debug);

// The plain logger's fatal line: writes the local date and time
// ("2024/05/20 10:11:12 "), `message` and a line feed to standard error, and
// ends the process with status 1, also when the line could not be written.
[[noreturn]] void PlainFatal(std::string_view message);

}  // namespace maintenance
