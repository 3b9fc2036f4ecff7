// Fuzzes the logger's quoting, lower-casing and line rendering with text
// that may come from outside (paths, host names, error messages).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted = maintenance::internal::Quote(text);
  FUZZ_CHECK(fuzz::IsValidUtf8(quoted));
  auto unquoted = fuzz::Unquote(quoted);
  FUZZ_CHECK(unquoted && *unquoted == text);

  // Fields as "name=value" pieces separated by NUL bytes; a fixed clock.
  maintenance::internal::Event event;
  event.time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (std::string_view piece : split(text, '\0', 16)) {
    auto parts = split(piece, '=', 2);
    event.fields.push_back({std::string(parts[0]), std::string(parts.size() > 1 ? parts[1] : "")});
  }
  std::string line = maintenance::internal::RenderConsoleLine(event);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(fuzz::IsValidUtf8(line));

  // The format is the program's own, but its arguments may come from outside.
  auto pieces = split(text, '\0', 2);
  int64_t number = 0;
  std::memcpy(&number, pieces[0].data(), std::min(pieces[0].size(), sizeof number));
  double real = 0;
  std::memcpy(&real, pieces[0].data(), std::min(pieces[0].size(), sizeof real));
  std::string_view argument = pieces.size() > 1 ? pieces[1] : std::string_view();
  std::string formatted = maintenance::Sprintf(pieces[0], argument, number, real, nullptr);
  (void)formatted;
  return 0;
}
