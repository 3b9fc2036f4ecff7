// Fuzzes the logger's line rendering with text that may come from outside
// (paths, host names, error messages): as event fields, and as the component
// name and argument of a logged line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "maintenance/logger.h"
#include "maintenance/logger_internal.h"

namespace {

// Splits `text` at `separator` into at most `limit` pieces.
std::vector<std::string_view> split(std::string_view text, char separator, size_t limit) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < limit) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1700000000)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Fields as "name=value" pieces separated by NUL bytes; a fixed clock.
  maintenance::internal::Event event;
  event.time = kTime;
  for (std::string_view piece : split(text, '\0', 16)) {
    auto parts = split(piece, '=', 2);
    event.fields.push_back({std::string(parts[0]), std::string(parts.size() > 1 ? parts[1] : "")});
  }
  std::string line = maintenance::internal::RenderConsoleLine(event);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(fuzz::IsValidUtf8(line));

  // A component name and a message from outside: the message is an argument,
  // never the format, so it reaches the line whole, only lower-cased.
  auto pieces = split(text, '\0', 2);
  std::string_view component = pieces[0];
  std::string_view message = pieces.size() > 1 ? pieces[1] : std::string_view();
  auto written = std::make_shared<std::string>();
  auto root = maintenance::internal::GetZeroLog(
      false, [] { return kTime; },
      [written](std::string_view out) -> web::Result<void> {
        written->append(out);
        return {};
      });
  root->GetLog(component)->Info("%s", message);
  FUZZ_CHECK(!written->empty() && written->back() == '\n');
  FUZZ_CHECK(fuzz::IsValidUtf8(*written));
  FUZZ_CHECK(written->find(web::LowerUnicode(message)) != std::string::npos);
  return 0;
}
