#include "maintenance/upload_rules.h"

#include <algorithm>
#include <array>
#include <string>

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

// What every refused token leads to, after the reason.
constexpr std::string_view kTokenRefusedEnd = ", so every upload would be refused with 401. ";

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A byte that no field value holds: the HTTP layer refuses a request whose
// field has one (a line break ends the field, and never reaches a value).
bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

web::Result<void> tokenRefused(std::string_view reason, std::string_view remedy) {
  std::string message = "the upload token ";
  message.append(reason).append(kTokenRefusedEnd).append(remedy);
  return web::Fail(std::move(message));
}

}  // namespace

web::Result<void> checkUploadToken(std::string_view token) {
  // The line feed of a file made with echo or a here-document is the common
  // case, so it is named apart from other control characters.
  if (!token.empty() && isLineBreak(token.back())) {
    return tokenRefused("ends with a line break, which no request can carry",
                        "Remove it: write the token's file with printf %s rather than echo, or "
                        "strip the line break with tr -d '\\r\\n'.");
  }
  if (std::any_of(token.begin(), token.end(), isControl)) {
    return tokenRefused(
        "holds a control character (a byte below 0x20 other than a tab, or 0x7F), which no "
        "request can carry",
        "Give a token of visible characters.");
  }
  // A field value loses its trailing blanks; a request could keep them only
  // by following the token with another "Bearer ", which no client sends.
  if (!token.empty() && isBlank(token.back())) {
    return tokenRefused("ends with a space or a tab, which a request's header drops",
                        "Remove the blanks at its end.");
  }
  if (token.find(kBearer) != std::string_view::npos) {
    return tokenRefused("holds \"Bearer \", where the service ends the token it reads",
                        "Give a token without it.");
  }
  if (token.size() > kMaxTokenSize) {
    return tokenRefused("is longer than " + std::to_string(kMaxTokenSize) +
                            " bytes, the most that a request's header can carry",
                        "Give a shorter token.");
  }
  return {};
}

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
