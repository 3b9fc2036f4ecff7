// Strings set from pieces joined end to end, for the paths that every
// request builds. Pure.
#pragma once

#include <concepts>
#include <cstring>
#include <string>
#include <string_view>

namespace maintenance {

namespace internal {

// Copies `part` to `at`; returns where it ends.
[[gnu::always_inline]] inline char* put(char* at, std::string_view part) {
  if (part.empty()) return at;  // may have no data to copy from
  std::memcpy(at, part.data(), part.size());
  return at + part.size();
}

}  // namespace internal

// Sets `out` to `parts` joined end to end; no part may view `out`. Sized
// once and copied piece by piece, where appending checks the room for each:
// a string reused for every request keeps its capacity, and one as long as
// before is not filled first. Each piece is copied in line, so that a
// constant one ("/") is stored as the constant it is.
template <class... Parts>
requires(std::convertible_to<const Parts&, std::string_view>&&...)
    [[gnu::always_inline]] inline void AssignConcat(std::string& out, const Parts&... parts) {
  out.resize((std::string_view(parts).size() + ...));
  char* at = out.data();
  ((at = internal::put(at, parts)), ...);
}

}  // namespace maintenance
