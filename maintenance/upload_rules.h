// What an upload must be for the service to store it: the target's host,
// page and language, the form field that carries the file, a file that
// reads as HTML, and the texts of the replies that the companion tool
// checks or shows too. The upload endpoint enforces these rules and the
// companion tool checks them before it sends. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/result.h"
#include "web/sniff.h"

namespace maintenance {

// The upload target, read from the URL path /host/page[/lang].
struct page {
  std::string host;      // host folder inside the assets folder; "standard" is the standard folder
  std::string pageName;  // "index" or one of the error page names
  std::string lang;      // two-letter language, or empty for the plain page
};

// What the Authorization header's value holds before the token.
inline constexpr std::string_view kBearer = "Bearer ";

// The multipart form field whose file is the page.
inline constexpr std::string_view kUploadField = "file";

// The reply to a file that does not read as HTML (status 400).
inline constexpr std::string_view kNotHtmlText =
    "The provided file format is not allowed. Please upload an .html file.";

// The reply once the page is stored (status 200).
inline constexpr std::string_view kUploadDoneText = "Upload successfully completed.";

// Tests the host, then the page name, then the language of `p`. Returns
// success, or an error whose message is the text of the first failed test.
[[nodiscard]] web::Result<void> checkUploadRequest(const page& p,
                                                   const std::vector<std::string>& errorPageNames);

// True when `host` is one or more dot-separated labels of 1 to 65 lower-case
// letters, digits and hyphens, none starting or ending with a hyphen.
bool isValidHost(std::string_view host);

// How the type of content is judged (web::DetectContentType in service).
using Sniffer = std::string_view (*)(std::string_view);

// True when a file whose first bytes are `head` reads as HTML: its first
// web::kSniffLength bytes, with zero bytes after a shorter file's end, sniff
// as "text/html". Only those bytes decide.
bool LooksLikeHtml(std::string_view head, Sniffer sniff = web::DetectContentType);

}  // namespace maintenance
