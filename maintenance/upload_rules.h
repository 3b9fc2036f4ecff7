// What an upload must be for the service to store it: a token that a
// request can carry, the target's host, page and language, the form field
// that carries the file, a file that reads as HTML, and the texts of the
// replies that the companion tool checks or shows too. The upload endpoint
// enforces these rules and the companion tool checks them before it sends.
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/message/sniff.h"

namespace maintenance {

// The upload target, read from the URL path /host/page[/lang].
struct page {
  std::string host;      // host folder inside the assets folder; "standard" is the standard folder
  std::string pageName;  // "index" or one of the error page names
  std::string lang;      // two-letter language, or empty for the plain page
};

// What the Authorization header's value holds before the token.
inline constexpr std::string_view kBearer = "Bearer ";

// The longest token a request can carry: the HTTP layer holds a field value
// of at most 65533 bytes, and the value holds kBearer before the token.
inline constexpr size_t kMaxTokenSize = 65533 - kBearer.size();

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

// Tests that a request can present `token`, which is not empty, to the
// upload endpoint: that the header "Authorization: Bearer <token>" reaches
// it whole. The endpoint reads the token from the field's value, which has
// lost the blanks at its ends, as the text after its first kBearer up to
// the next one or the end. So a token is refused when it holds a byte that
// no field value can (a control character other than a tab), ends with a
// blank, holds kBearer, or is longer than kMaxTokenSize; any other token,
// leading blanks included, is carried by that header. Returns success, or
// an error whose message (no line feed, and never the token) says which of
// these it is and how to mend it. An empty token passes: it is refused
// apart, since the service must not open uploads with it at all.
[[nodiscard]] web::Result<void> checkUploadToken(std::string_view token);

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
