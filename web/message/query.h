// The URL query of a request ("a=1&b=x+y"), as form encoding has it. Pure
// and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace web {

// Field names to their values, in the order they were sent.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses a URL query ("a=1&b=x+y"). Fails with "invalid semicolon separator
// in query" when a pair holds ";", or with "invalid URL escape \"%zz\"".
[[nodiscard]] Result<FormValues> ParseQuery(std::string_view query);

}  // namespace web
