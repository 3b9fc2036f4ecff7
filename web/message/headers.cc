#include "web/message/headers.h"

#include <algorithm>

namespace web {

namespace {
// A kept string larger than this is freed rather than kept for reuse.
constexpr size_t kKeptStringBytes = 256;
}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields()) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [n, v] : fields()) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool Headers::Has(std::string_view name) const {
  auto all = fields();
  return std::any_of(all.begin(), all.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

template <class Predicate>
void Headers::eraseIf(Predicate erase) {
  size_t keep = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (erase(fields_[i])) continue;
    if (keep != i) std::swap(fields_[keep], fields_[i]);
    ++keep;
  }
  size_ = keep;
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < size_; ++i) {
    if (!EqualsIgnoreCase(fields_[i].first, name)) continue;
    fields_[i].second.assign(value);
    // Later fields of the same name go; the first keeps its place, as
    // nothing before it moves.
    const Field* first = &fields_[i];
    eraseIf([&](const Field& f) { return &f != first && EqualsIgnoreCase(f.first, name); });
    return;
  }
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    fields_.emplace_back(std::string(name), std::string(value));
  } else {
    fields_[size_].first.assign(name);
    fields_[size_].second.assign(value);
  }
  ++size_;
  touched_ = std::max(touched_, size_);
}

void Headers::Del(std::string_view name) {
  eraseIf([&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

void Headers::Clear() {
  // Only entries used since the last Clear can have grown.
  for (size_t i = 0; i < touched_; ++i) {
    auto& [name, value] = fields_[i];
    if (name.capacity() > kKeptStringBytes) std::string().swap(name);
    if (value.capacity() > kKeptStringBytes) std::string().swap(value);
  }
  size_ = 0;
  touched_ = 0;
}

size_t Headers::capacity_bytes() const {
  size_t bytes = fields_.capacity() * sizeof(Field);
  for (const auto& [name, value] : fields_) {
    // Strings short enough for their own storage hold nothing more.
    if (name.capacity() > 15) bytes += name.capacity() + 1;
    if (value.capacity() > 15) bytes += value.capacity() + 1;
  }
  return bytes;
}

}  // namespace web
