#include "base/result.h"

#include <array>
#include <cctype>
#include <cstring>
#include <optional>

namespace web {

namespace {

std::string describe(int err) {
  char buffer[256];
  // The GNU variant returns a pointer that may or may not be `buffer`.
  std::string reason = strerror_r(err, buffer, sizeof buffer);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

// The reasons of the usual error numbers, described once per thread: a
// missing file is an everyday answer, not worth a strerror_r each time.
const std::string& reasonOf(int err) {
  constexpr int kKept = 256;
  thread_local std::array<std::optional<std::string>, kKept> reasons;
  if (err < 0 || err >= kKept) {
    thread_local std::string other;
    other = describe(err);
    return other;
  }
  auto& reason = reasons[static_cast<size_t>(err)];
  if (!reason) reason = describe(err);
  return *reason;
}

}  // namespace

std::string SystemReason(int err) { return reasonOf(err); }

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(reasonOf(err));
  return Error{std::move(message), std::error_code(err, std::generic_category())};
}

}  // namespace web
