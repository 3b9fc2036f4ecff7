// The component logger: a tree of loggers whose lines name the chain of
// components from the root down, rendered as coloured console lines on
// standard error. Loggers never change once made and may be used from any
// thread; each line is written with one write.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "web/result.h"

namespace maintenance {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// Printf-style formatting over arguments of any printable type.
// Placeholder until the formatter lands: returns the format unchanged.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&...) {
  return std::string(format);
}

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Error(const web::Error& error) const = 0;
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const;
  template <class... Args>
  [[noreturn]] void Fatal(std::string_view format, const Args&... args) const;
  // A new child of this logger for `component`; this logger is not changed.
  virtual std::shared_ptr<const Logger> GetLog(std::string_view component) const = 0;
  template <class... Args>
  void Info(std::string_view format, const Args&... args) const;
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const;
  template <class... Args>
  void Verbose(std::string_view format, const Args&... args) const;
  template <class... Args>
  void Warning(std::string_view format, const Args&... args) const;

 protected:
  // Renders and writes one line at `level`.
  virtual void Write(Level level, std::string_view message) const = 0;
};

template <class... Args>
void Logger::Errorf(std::string_view format, const Args&... args) const {
  Write(Level::kError, Sprintf(format, args...));
}
template <class... Args>
void Logger::Fatal(std::string_view format, const Args&... args) const {
  Write(Level::kFatal, Sprintf(format, args...));
  std::exit(1);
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
// and returns a new root logger.
std::shared_ptr<const Logger> GetZeroLog(bool debug);

}  // namespace maintenance
