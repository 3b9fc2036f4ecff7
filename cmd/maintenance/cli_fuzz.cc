// Fuzzes the command-line parser with arguments separated by NUL bytes, and
// the blanking of token values it reports. The quoting of offending values in
// its messages is base/utf8_fuzz.cc's.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/maintenance/cli_internal.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (size_t start = 0; args.size() < 64;) {
    size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const maintenance::cli::flags defaults{
      .listener = "localhost:8000", .assetsFolderPath = "assets", .token = "default-token"};
  std::vector<maintenance::cli::internal::ValueSpan> token_values;
  auto parsed = maintenance::cli::internal::parseFlags(args, defaults, &token_values);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    FUZZ_CHECK(message.starts_with("flag provided but not defined: -") ||
               message.starts_with("invalid boolean value \"") ||
               message.starts_with("missing argument for -") ||
               message == "invalid UTF8 in command-line flags");
    return 0;
  }
  // Every text value is the default or comes whole from the arguments.
  auto from_input = [&](const std::string& value, const std::string& fallback) {
    return value == fallback || text.find(value) != std::string_view::npos;
  };
  FUZZ_CHECK(from_input(parsed->listener, defaults.listener));
  FUZZ_CHECK(from_input(parsed->assetsFolderPath, defaults.assetsFolderPath));
  FUZZ_CHECK(from_input(parsed->token, defaults.token));

  // Every token value read is recorded, the last one being the token itself,
  // and blanking leaves each argument its length and the bytes before the value.
  FUZZ_CHECK(parsed->isTokenGiven == !token_values.empty());
  if (token_values.empty()) FUZZ_CHECK(parsed->token == defaults.token);
  for (const auto& span : token_values) {
    FUZZ_CHECK(span.index < args.size() && span.offset <= args[span.index].size());
  }
  if (!token_values.empty()) {
    const auto& last = token_values.back();
    FUZZ_CHECK(args[last.index].substr(last.offset) == parsed->token);
  }
  std::vector<std::string> blanked = args;
  std::vector<char*> pointers;
  for (std::string& arg : blanked) pointers.push_back(arg.data());
  maintenance::cli::internal::blankValues(pointers, token_values);
  for (size_t i = 0; i < args.size(); ++i) {
    size_t keep = args[i].size();
    for (const auto& span : token_values) {
      if (span.index == i) keep = std::min(keep, span.offset);
    }
    FUZZ_CHECK(blanked[i].compare(0, keep, args[i], 0, keep) == 0);
    FUZZ_CHECK(blanked[i].find_first_not_of('x', keep) == std::string::npos);
  }
  return 0;
}
