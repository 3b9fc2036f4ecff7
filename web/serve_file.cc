/*
 * Opens files by prefixing a root to the name; both serving functions answer 500 whatever the
 * request.
 */
#include "web/serve_file.h"

namespace web {

// Placeholder until file replies land.
Result<std::shared_ptr<File>> Dir::Open(std::string_view name) {
  // No separator is added: "a/" and "b" give "a/b".
  return File::Open(root_ + std::string(name));
}

void ServeFile(ResponseWriter& w, const Request&, const std::string&) {
  PlainError(w, "500 Internal Server Error", 500);
}

void ServeStatic(ResponseWriter& w, const Request&, std::string_view, FileSystem&) {
  PlainError(w, "500 Internal Server Error", 500);
}

}  // namespace web
