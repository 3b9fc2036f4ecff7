/*
 * Keeps header fields as a list in the order they were added, searched linearly with ASCII case
 * ignored. Add may leave several fields of one name; Set reduces them to one and Del removes them
 * all.
 */
#include "web/headers.h"

#include <algorithm>

namespace web {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match wins. A missing field and an empty value look alike here; Has tells them apart.
// The view points into the stored field, so changing the fields may invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualsIgnoreCase(it->first, name)) {
      it->second.assign(value);
      // The first match keeps its place and spelling, and later ones go: setting "a" to 9 in A:1,
      // B:2, a:3 leaves A:9, B:2.
      fields_.erase(std::remove_if(std::next(it), fields_.end(),
                                   [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                    fields_.end());
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

}  // namespace web
