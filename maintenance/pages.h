// The names of the pages and of the folder and files that hold them, as
// page lookup, uploads, the start-up check and the companion tool's lint
// all use them. Pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace maintenance {

// The folder whose pages every host gets unless its own folder has them.
inline constexpr std::string_view kStandardFolderName = "standard";

// The page of every path that names no error page.
inline constexpr std::string_view kIndexPage = "index";

// How every page file's name ends.
inline constexpr std::string_view kPageFileSuffix = ".html";

// "404", "500", "502", "maintenance", in this order; "index" is not among them.
const std::vector<std::string>& errorPageNames();

// True when some element equals `value` byte for byte.
inline bool isInArray(std::string_view value, std::span<const std::string> array) {
  for (const std::string& element : array) {
    if (element == value) return true;
  }
  return false;
}

// The file name of the page `pageName` in the language `lang`:
// "<pageName>.<lang>.html", or "<pageName>.html" when `lang` is empty.
inline std::string PageFileName(std::string_view pageName, std::string_view lang) {
  std::string name;
  name.reserve(pageName.size() + (lang.empty() ? 0 : lang.size() + 1) + kPageFileSuffix.size());
  name.append(pageName);
  if (!lang.empty()) name.append(".").append(lang);
  name.append(kPageFileSuffix);
  return name;
}

}  // namespace maintenance
