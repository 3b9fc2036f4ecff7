#include "web/result.h"

#include <cctype>
#include <cstring>

namespace web {

std::string SystemReason(int err) {
  char buffer[256];
  // The GNU variant returns a pointer that may or may not be `buffer`.
  std::string reason = strerror_r(err, buffer, sizeof buffer);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(SystemReason(err));
  return Error{std::move(message), std::error_code(err, std::generic_category())};
}

}  // namespace web
