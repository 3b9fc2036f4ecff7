#include "web/message/request_headers.h"

namespace web {

RequestHeaders::RequestHeaders(const RequestHeaders& other) {
  for (const auto& [name, value] : other.fields()) Add(name, value);
}

RequestHeaders& RequestHeaders::operator=(const RequestHeaders& other) {
  if (this == &other) return *this;
  // Copied before this list's own bytes go: `other` may view them.
  RequestHeaders copy(other);
  *this = std::move(copy);
  return *this;
}

std::optional<std::string_view> RequestHeaders::findOther(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

void RequestHeaders::Add(std::string_view name, std::string_view value) {
  // Name and value in one string, which the deque never moves.
  std::string& bytes = owned_.emplace_back();
  bytes.reserve(name.size() + value.size());
  bytes.append(name).append(value);
  const std::string_view all = bytes;
  AddView(all.substr(0, name.size()), all.substr(name.size()));
}

void RequestHeaders::Clear() {
  fields_.clear();
  first_.fill(0);
  repeated_ = 0;
  condition_or_range_ = false;
  // Most lists own nothing, and emptying a deque costs even when it is empty.
  if (!owned_.empty()) owned_.clear();
}

}  // namespace web
