// The pure parts of the command line, exposed for tests: the option parser,
// the quoting of offending values, the texts and the token generator.
// Everything here is safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/maintenance/cli.h"
#include "web/result.h"

namespace maintenance::cli::internal {

// The usage text: fourteen lines, no line feed after the last one.
extern const std::string_view kUsage;

// Reads `args` (the arguments after the program name) over `defaults`.
// Returns the option values, or the first command-line error, whose message
// is exactly the text to print before the usage text (no line feed).
[[nodiscard]] web::Result<flags> parseFlags(std::span<const std::string> args,
                                            const flags& defaults);

// `value` in double quotes, with a backslash before '"' and '\\', escape
// sequences for control and non-printable characters, and "\xNN" for each
// byte that is not part of a valid UTF-8 character.
std::string quote(std::string_view value);

// A fresh default token: the decimal digits of an integer from 0 to 2^63 - 1
// drawn from the operating system's secure random source. Fails only when
// that source cannot be read.
[[nodiscard]] web::Result<std::string> makeRandomToken();

}  // namespace maintenance::cli::internal
