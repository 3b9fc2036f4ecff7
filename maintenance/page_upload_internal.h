// The steps of the upload endpoint, for tests that drive them one at a time.
// All are pure or touch only their own files; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/config.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "web/result.h"
#include "web/task.h"

namespace maintenance {

// The upload target, read from the URL path /host/page[/lang].
struct page {
  std::string host;      // host folder inside the assets folder; "standard" is the standard folder
  std::string pageName;  // "index" or one of the error page names
  std::string lang;      // two-letter language, or empty for the plain page
};

// Tests the host, then the page name, then the language of `p`. Returns
// success, or an error whose message is the text of the first failed test.
[[nodiscard]] web::Result<void> checkUploadRequest(const page& p,
                                                   const std::vector<std::string>& errorPageNames);

namespace internal {

// True when `host` is one or more dot-separated labels of 1 to 65 lower-case
// letters, digits and hyphens, none starting or ending with a hyphen.
bool isValidHost(std::string_view host);

// True when the text between the first "Bearer " of `authorization` and the
// next one (or the end) equals `token`. Takes the same time whatever bytes
// are compared, so a client cannot find the token byte by byte.
bool hasToken(std::string_view authorization, std::string_view token);

// The upload target of a decoded URL path ("/shop.example/index/it"), or
// nothing when the path has fewer than two segments.
std::optional<page> pageFromPath(std::string_view path);

// The file name of a page: "<pageName>.html" or "<pageName>.<lang>.html".
std::string pageFileName(const page& p);

// Creates `path` and any missing parents with permission bits 0777. An
// existing folder is success. The error names "mkdir" and the path.
[[nodiscard]] web::Result<void> mkdirAll(const std::string& path);

// How the endpoint judges the type of content (web::DetectContentType in service).
using Sniffer = std::string_view (*)(std::string_view);

// handlePageUpload with the content judge and the form's memory budget given.
web::Task<void> handlePageUpload(web::ResponseWriter& w, web::Request& r, const Config& config,
                                 Sniffer sniff, int64_t max_memory);

}  // namespace internal
}  // namespace maintenance
