// An ordered list of header fields with case-insensitive name lookup.
// Not thread-safe; each request and reply owns its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace web {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or none when no field has that name (an
  // empty value is a value): Has and Get in one scan.
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Empties the list. The storage of its strings is kept for the next
  // fields (a list is reused request after request), up to a modest size.
  void Clear();

  std::span<const Field> fields() const { return {fields_.data(), size_}; }
  // Bytes held, kept storage included.
  size_t capacity_bytes() const;

 private:
  template <class Predicate>
  void eraseIf(Predicate erase);

  // The first size_ entries are the fields; those past it are kept storage.
  std::vector<Field> fields_;
  size_t size_ = 0;
  // The entries used since the last Clear (fields_[0, touched_)), which
  // Clear looks at: only their strings can have grown.
  size_t touched_ = 0;
};

}  // namespace web
