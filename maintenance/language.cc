/*
 * Accepts two-letter language codes, testing the length first so that indexing stays in range.
 */
#include "maintenance/language.h"

namespace maintenance {

bool isValidLanguage(std::string_view text) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return text.size() == 2 && lower(text[0]) && lower(text[1]);
}

}  // namespace maintenance
