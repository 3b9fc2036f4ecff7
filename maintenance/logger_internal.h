// The parts of the loggers that tests reach into: events, the console
// renderer, the plain line, and a root logger with its clock and output
// injected. logger.cc holds the tree of loggers, logger_render.cc the lines.
// Everything here is safe to use from any thread, except that FormatTime
// reads the process's time zone, which tests change only while no logger runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/logger.h"

namespace maintenance::internal {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Takes one whole line, ended by a line feed, in one call; returns the
// failure when the line could not be written.
using Sink = std::function<web::Result<void>(std::string_view line)>;

struct Field {
  std::string name;
  std::string value;
};

// One log event: its named text fields in the order they were added (of two
// fields with the same name, the later counts), and the moment it was made.
struct Event {
  std::vector<Field> fields;
  std::optional<std::chrono::system_clock::time_point> time;
};

// The text of `level` in an event's "level" field ("trace" ... "panic").
std::string_view LevelText(Level level);

// `time` in the process's local zone as RFC 3339 with whole seconds, with
// "Z" for a zero offset (2024-05-20T10:11:12+02:00).
std::string FormatTime(std::chrono::system_clock::time_point time);

// The console line of `event`, coloured with SGR sequences and ended by a
// line feed. Bytes that are not valid UTF-8 come out as U+FFFD.
// With `lower_values` false, the fields' values keep their case.
std::string RenderConsoleLine(const Event& event, bool lower_values = true);

// `line` with every SGR sequence (ESC "[" parameters "m") removed: the
// line without its colours, for NO_COLOR.
std::string WithoutColour(std::string_view line);

// Whether the NO_COLOR convention asks for lines without colour: the
// variable is set and not empty.
bool NoColour();

// The plain logger's line: `time` in the process's local zone as
// "2024/05/20 10:11:12", a space, `message` and a line feed.
std::string PlainLine(std::chrono::system_clock::time_point time, std::string_view message);

// Writes `line` to standard error, in one write unless the system takes
// only part of it; returns the write's error ("write /dev/stderr: ...").
web::Result<void> WriteStderr(std::string_view line);

// The process-wide minimum level, as the last GetZeroLog left it.
Level MinimumLevel();

// GetZeroLog with the clock and the output given: sets the process-wide
// minimum level and returns a new root whose lines, and the notice when a
// line fails, go to `sink`.
std::shared_ptr<const Logger> GetZeroLog(bool debug, Clock clock, Sink sink);

}  // namespace maintenance::internal
