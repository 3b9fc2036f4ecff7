// The one language-code test shared by page lookup and uploads. Pure and
// thread-safe.
#pragma once

#include <string_view>

namespace maintenance {

// True when `text` is exactly two ASCII lower-case letters ("it", not "IT", "eng" or "it\n").
bool isValidLanguage(std::string_view text);

}  // namespace maintenance
