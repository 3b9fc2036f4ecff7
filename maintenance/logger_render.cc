// How the loggers' lines look, and how they reach standard error: the
// console renderer's coloured line of an event, and the plain logger's line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "maintenance/logger_internal.h"

namespace maintenance::internal {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string colorize(std::string_view text, int code) {
  std::string out = "\x1b[" + std::to_string(code) + "m";
  out.append(text).append(kReset);
  return out;
}

bool needsQuotes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte > 0x7E || c == '"' || c == '\\';
  });
}

// The project's own formatters: the plain value in `code`, then the whole
// text lower-cased; the escape sequences have no capitals to lose.
std::string lowerColoured(const std::optional<std::string>& value, int code) {
  return web::LowerUnicode(colorize(value ? std::string_view(*value) : "<nil>", code));
}

std::string levelPart(const std::optional<std::string>& level) {
  struct Entry {
    std::string_view text;
    std::string_view shown;
    int code;
    bool bold;
  };
  static constexpr Entry kTable[] = {
      {"trace", "TRC", 35, false}, {"debug", "DBG", 33, false}, {"info", "INF", 32, false},
      {"warn", "WRN", 31, false},  {"error", "ERR", 31, true},  {"fatal", "FTL", 31, true},
      {"panic", "PNC", 31, true},
  };
  for (const Entry& entry : kTable) {
    if (level && *level == entry.text) {
      const std::string coloured = colorize(entry.shown, entry.code);
      return entry.bold ? colorize(coloured, 1) : coloured;
    }
  }
  return colorize("???", 1);
}

// `time` in the process's local zone; false when it cannot be converted.
bool localTime(std::chrono::system_clock::time_point time, std::tm& local) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const auto clock = static_cast<std::time_t>(seconds);
  return localtime_r(&clock, &local) != nullptr;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  std::tm local{};
  if (!localTime(time, local)) return "<invalid time>";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buffer;
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) return out + "Z";
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return out + buffer;
}

std::string RenderConsoleLine(const Event& event, bool lower_values) {
  // The later of two fields with one name counts; the map also gives the
  // trailing fields in byte order.
  std::map<std::string, std::string, std::less<>> fields;
  // Names are made valid too: the whole line is promised to be UTF-8.
  for (const Field& field : event.fields) {
    fields[web::ToValidUtf8(field.name)] = web::ToValidUtf8(field.value);
  }
  const auto find = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };

  std::string line;
  const auto append_part = [&](const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line.push_back(' ');
    line += part;
  };
  append_part(colorize(event.time ? FormatTime(*event.time) : "<nil>", 90));
  append_part(levelPart(find("level")));
  append_part(lowerColoured(find("component"), 36));
  append_part(find("caller").value_or(""));
  append_part(lowerColoured(find("message"), 89));

  std::vector<std::string_view> names;
  for (const auto& [name, value] : fields) {
    if (name == "level" || name == "time" || name == "message" || name == "caller") continue;
    if (name == "error") {
      names.insert(names.begin(), name);
    } else {
      names.push_back(name);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0 || !line.empty()) line.push_back(' ');
    const std::string& value = fields.find(names[i])->second;
    const std::string shown = needsQuotes(value) ? web::Quote(value) : value;
    line += colorize(std::string(names[i]) + "=", 36);
    if (names[i] == "error") {
      line += colorize(shown, 31);
    } else {
      line += lower_values ? lowerColoured(shown, 36) : colorize(shown, 36);
    }
  }
  line.push_back('\n');
  return line;
}

std::string WithoutColour(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = i + 2;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == ';'))
        ++end;
      if (end < line.size() && line[end] == 'm') {
        i = end;
        continue;
      }
    }
    out.push_back(line[i]);
  }
  return out;
}

bool NoColour() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

std::string PlainLine(std::chrono::system_clock::time_point time, std::string_view message) {
  // A time that cannot be converted leaves the fields zero, and the line is
  // still written.
  std::tm local{};
  localTime(time, local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message).push_back('\n');
  return line;
}

web::Result<void> WriteStderr(std::string_view line) {
  // One write normally takes the whole line; the loop only finishes a line
  // that the system took in part, so that no bytes are lost.
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(web::PathError("write", "/dev/stderr", errno));
    }
    if (written == 0) return web::Fail("write /dev/stderr: nothing written");
    line.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace maintenance::internal
