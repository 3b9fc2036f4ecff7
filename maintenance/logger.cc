// The tree of component loggers and the process-wide minimum level; how a
// line looks is logger_render.cc's job.
#include "maintenance/logger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/logger_internal.h"

namespace maintenance {

namespace internal {

namespace {

std::atomic<Level> minimum_level{Level::kTrace};

// What a root and every logger derived from it share: the clock that stamps
// each event and the output that takes each finished line.
struct Output {
  Clock clock;
  Sink sink;
};

// "[a] [b]" for the chain a, b; empty for the root. Names are used as given.
std::string componentText(const std::vector<std::string>& context) {
  if (context.empty()) return "";
  std::string text = "[";
  for (size_t i = 0; i < context.size(); ++i) {
    if (i > 0) text += "] [";
    text += context[i];
  }
  return text + "]";
}

class zeroLogger final : public Logger {
 public:
  zeroLogger(std::shared_ptr<const Output> output, std::vector<std::string> context)
      : output_(std::move(output)), context_(std::move(context)) {}

  void Error(const web::Error& error) const override { Write(Level::kError, error.message); }

  std::string Line(Level level, std::string_view message,
                   std::span<const LogField> fields) const override {
    Event event;
    event.fields.reserve(fields.size() + 3);
    event.fields.push_back(Field{"level", std::string(LevelText(level))});
    event.fields.push_back(Field{"component", componentText(context_)});
    event.time = output_->clock();
    if (!message.empty()) event.fields.push_back(Field{"message", std::string(message)});
    for (const LogField& field : fields) {
      event.fields.push_back(Field{std::string(field.name), std::string(field.value)});
    }
    return RenderConsoleLine(event, false);
  }

  std::chrono::system_clock::time_point Now() const override { return output_->clock(); }
  std::string ComponentText() const override { return componentText(context_); }

  std::shared_ptr<const Logger> GetLog(std::string_view component) const override {
    std::vector<std::string> context = context_;
    context.emplace_back(component);
    return std::make_shared<const zeroLogger>(output_, std::move(context));
  }

 protected:
  // A fatal line is written whatever the minimum; when a line cannot be
  // written, a notice goes in its place, once, and logging goes on.
  void Write(Level level, std::string_view message) const override {
    if (level != Level::kFatal && level < minimum_level.load()) return;
    Event event;
    event.fields.push_back(Field{"level", std::string(LevelText(level))});
    event.fields.push_back(Field{"component", componentText(context_)});
    event.time = output_->clock();
    if (!message.empty()) event.fields.push_back(Field{"message", std::string(message)});
    if (auto written = output_->sink(RenderConsoleLine(event)); !written) {
      (void)output_->sink("log line not written: " + written.error().message + "\n");
    }
  }

 private:
  const std::shared_ptr<const Output> output_;
  // The component names from the root down to this logger; empty for the root.
  const std::vector<std::string> context_;
};

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  return "";
}

Level MinimumLevel() { return minimum_level.load(); }

std::shared_ptr<const Logger> GetZeroLog(bool debug, Clock clock, Sink sink) {
  minimum_level.exchange(Level::kInfo);
  if (debug) minimum_level.exchange(Level::kDebug);
  return std::make_shared<const zeroLogger>(
      std::make_shared<const Output>(Output{std::move(clock), std::move(sink)}),
      std::vector<std::string>{});
}

}  // namespace internal

void Logger::Format(Level level, std::string_view format, fmt::printf_args args) const {
  Write(level, fmt::vsprintf(format, args));
}

std::shared_ptr<const Logger> GetZeroLog(bool debug) {
  internal::Sink sink = internal::WriteStderr;
  // journald, podman logs and kubectl logs keep escapes as they come.
  if (internal::NoColour()) {
    sink = [](std::string_view line) {
      return internal::WriteStderr(internal::WithoutColour(line));
    };
  }
  return internal::GetZeroLog(
      debug, [] { return std::chrono::system_clock::now(); }, std::move(sink));
}

void PlainFatal(std::string_view message) {
  (void)internal::WriteStderr(internal::PlainLine(std::chrono::system_clock::now(), message));
  // At once, as Fatal does: other threads may still be serving.
  std::_Exit(1);
}

}  // namespace maintenance
