#include "base/filepath.h"

#include <cstring>
#include <vector>

namespace web {

namespace {

bool isClean(std::string_view path) {
  if (path.empty()) return false;
  const char* start = path.data();
  const char* const end = start + path.size();
  if (*start == '/') {
    if (path.size() == 1) return true;
    ++start;
  }
  bool leading = path.front() != '/';  // still among the ".." that start a relative path
  // One look at each element, found by a search for the next separator.
  for (;;) {
    const auto* slash = static_cast<const char*>(std::memchr(start, '/', end - start));
    const size_t length = (slash != nullptr ? slash : end) - start;
    if (length == 0) return false;
    if (start[0] == '.' && length <= 2) {
      if (length == 1) return false;
      if (start[1] == '.') {
        if (!leading) return false;
      } else {
        leading = false;
      }
    } else {
      leading = false;
    }
    if (slash == nullptr) return true;
    start = slash + 1;
  }
}

}  // namespace

bool IsCleanFilePath(std::string_view path) { return isClean(path); }

std::string CleanFilePath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which must stay
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinFilePath(std::initializer_list<std::string_view> elements) {
  size_t size = 0;
  for (std::string_view e : elements) size += e.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    // One separator between elements: cleaning would fold a doubled one
    // anyway, and the path stays clean, which saves cleaning it.
    if (!joined.empty() && joined.back() != '/' && e.front() != '/') joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  if (isClean(joined)) return joined;
  return CleanFilePath(joined);
}

}  // namespace web
