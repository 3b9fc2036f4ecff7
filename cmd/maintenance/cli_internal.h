// The pure parts of the command line, exposed for tests: the option parser,
// the quoting of offending values, the texts and the token generator.
// Everything here is safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/maintenance/cli.h"

namespace maintenance::cli::internal {

// The usage text: fourteen lines, no line feed after the last one.
extern const std::string_view kUsage;

// Where an option's value lies in the arguments: from byte `offset` of
// argument `index` to that argument's end (a value always runs to the end).
struct ValueSpan {
  size_t index = 0;
  size_t offset = 0;
  friend bool operator==(const ValueSpan&, const ValueSpan&) = default;
};

// Reads `args` (the arguments after the program name) over `defaults`.
// Returns the option values, or the first command-line error, whose message
// is exactly the text to print before the usage text (no line feed). When
// `token_values` is not null, the place of every token value read, earlier
// ones that a later one replaced included, is appended to it.
[[nodiscard]] web::Result<flags> parseFlags(std::span<const std::string> args,
                                            const flags& defaults,
                                            std::vector<ValueSpan>* token_values = nullptr);

// Overwrites with 'x' the bytes of each value in `spans` within `args` (the
// arguments after the program name, as in parseFlags), in place: the memory
// that the kernel shows as the process's command line. Every argument keeps
// its length and its terminating NUL, so the list keeps its shape.
void blankValues(std::span<char*> args, std::span<const ValueSpan> spans);

// A fresh default token: the decimal digits of an integer from 0 to 2^63 - 1
// drawn from the operating system's secure random source. Fails only when
// that source cannot be read.
[[nodiscard]] web::Result<std::string> makeRandomToken();

}  // namespace maintenance::cli::internal
