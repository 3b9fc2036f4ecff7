// Errors as values: every operation that can fail returns a Result whose
// error carries the exact text that a reply or a log line shows.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace web {

struct Error {
  // Exactly the text a reply body or a log line shows; no category prefix.
  std::string message;
  // The system's error, when there was one; lets callers map failures to statuses.
  std::error_code code{};
};

// Shaped like std::expected so that a move to C++23 needs only these aliases.
template <class T = void>
using Result = tl::expected<T, Error>;
using Unexpected = tl::unexpected<Error>;

inline Unexpected Fail(std::string message) { return Unexpected(Error{std::move(message), {}}); }

// The one place where a system error becomes text: "<op> <path>: <reason>",
// with the reason in the system's words, lower-cased first letter
// (for example "stat assets/standard/404.html: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err);

// The system's reason for `err` alone ("no such file or directory").
std::string SystemReason(int err);

}  // namespace web
