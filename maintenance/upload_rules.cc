/*
 * Judges an upload in two separate steps, neither of which touches the disk: checkUploadRequest
 * takes the three names of the target, and LooksLikeHtml takes the first bytes of the file.
 */
#include "maintenance/upload_rules.h"

#include <algorithm>
#include <array>

#include "maintenance/language.h"
#include "maintenance/pages.h"

namespace maintenance {

namespace {

constexpr std::string_view kInvalidHost =
    "The host name is not valid. Please insert a valid domain name or 'standard'.";
constexpr std::string_view kInvalidLanguage =
    "The language is not valid. Please insert a valid two letter code or leave it empty.";

constexpr size_t kMaxLabelLength = 65;

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The test for an empty label comes first because front() and back() need at least one character.
bool isValidLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelLength && label.front() != '-' &&
         label.back() != '-' && std::all_of(label.begin(), label.end(), isLabelChar);
}

}  // namespace

web::Result<void> checkUploadRequest(const page& p,
                                     const std::vector<std::string>& errorPageNames) {
  if (p.host != kStandardFolderName && !isValidHost(p.host)) {
    return web::Fail(std::string(kInvalidHost));
  }
  // "index" is tested apart because errorPageNames leaves it out; the message adds it at the end
  // for the same reason.
  if (p.pageName != kIndexPage && !isInArray(p.pageName, errorPageNames)) {
    std::string message =
        "The page name is not valid. Please insert a valid page name included in ";
    for (size_t i = 0; i < errorPageNames.size(); ++i) {
      if (i > 0) message += ", ";
      message += errorPageNames[i];
    }
    message += " or 'index'.";
    return web::Fail(std::move(message));
  }
  if (!p.lang.empty() && !isValidLanguage(p.lang)) {
    return web::Fail(std::string(kInvalidLanguage));
  }
  return {};
}

bool isValidHost(std::string_view host) {
  for (;;) {
    size_t dot = host.find('.');
    // With no dot left, substr takes the whole rest: "shop.example" is judged as "shop", then
    // "example". An empty host, a doubled dot or a trailing dot yields an empty label and fails.
    if (!isValidLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool LooksLikeHtml(std::string_view head, Sniffer sniff) {
  // The whole buffer is judged, whatever the file's size: a short file is
  // followed by zero bytes, which a pattern at its very end cannot match.
  std::array<char, web::kSniffLength> buffer{};
  std::copy_n(head.begin(), std::min(head.size(), buffer.size()), buffer.begin());
  // Searched for rather than compared, so that a type with parameters, such as "text/html;
  // charset=utf-8", counts too.
  return sniff(std::string_view(buffer.data(), buffer.size())).find("text/html") !=
         std::string_view::npos;
}

}  // namespace maintenance
