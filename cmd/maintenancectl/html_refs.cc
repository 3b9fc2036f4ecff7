/*
 * Finds the references in a page that the service answers from its src folders, and turns each
 * into the target to request. SrcReferences scans the tags in one pass, without building a tree,
 * and keeps each path with a flag that tells whether its escapes could be decoded. RequestTarget
 * goes by that flag: it cleans and escapes a decoded path anew, but leaves a broken escape as it
 * stands.
 */
#include "cmd/maintenancectl/html_refs.h"

#include <algorithm>

#include "base/result.h"
#include "base/text.h"
#include "maintenance/static_files.h"
#include "web/message/http_parse.h"
#include "web/serve/router.h"

namespace maintenance::ctl {
namespace {

// HTML's white space: web::IsSpace and the form feed.
bool isHtmlSpace(char c) { return web::IsSpace(c) || c == '\f'; }

}  // namespace

// Results come in page order, and a resource named twice is listed twice.
std::vector<SrcReference> SrcReferences(std::string_view html) {
  std::vector<SrcReference> found;
  size_t i = 0;
  const size_t n = html.size();
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // Tags inside a comment do not count; a comment that is never closed ends the scan.
    if (html.substr(i).starts_with("<!--")) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    // Passes over end tags, the doctype and a bare '<' in text.
    if (i + 1 >= n || !web::IsAlpha(html[i + 1])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && !isHtmlSpace(html[j]) && html[j] != '>' && html[j] != '/') ++j;
    const std::string tag = web::LowerAscii(html.substr(i + 1, j - i - 1));
    // Attributes up to the end of the tag.
    for (;;) {
      while (j < n && (isHtmlSpace(html[j]) || html[j] == '/')) ++j;
      if (j >= n || html[j] == '>') break;
      size_t name_start = j;
      while (j < n && !isHtmlSpace(html[j]) && html[j] != '=' && html[j] != '>' && html[j] != '/') {
        ++j;
      }
      const std::string name = web::LowerAscii(html.substr(name_start, j - name_start));
      size_t k = j;
      while (k < n && isHtmlSpace(html[k])) ++k;
      if (k >= n || html[k] != '=') continue;
      j = k + 1;
      while (j < n && isHtmlSpace(html[j])) ++j;
      std::string_view value;
      if (j < n && (html[j] == '"' || html[j] == '\'')) {
        size_t close = html.find(html[j], j + 1);
        // Without a closing quote the value runs to the end of the page.
        if (close == std::string_view::npos) close = n;
        value = html.substr(j + 1, close - j - 1);
        j = std::min(close + 1, n);
      } else {
        size_t start = j;
        while (j < n && !isHtmlSpace(html[j]) && html[j] != '>') ++j;
        value = html.substr(start, j - start);
      }
      if (name != "src" && name != "href") continue;
      while (!value.empty() && isHtmlSpace(value.front())) value.remove_prefix(1);
      while (!value.empty() && isHtmlSpace(value.back())) value.remove_suffix(1);
      // Cut before decoding, so an escaped question mark stays in the path: "/src/a%3Fb?v=1" gives
      // "/src/a?b".
      value = value.substr(0, value.find_first_of("?#"));
      // An escape that the service refuses (it answers 400) leaves the
      // reference as written, and loading it fails.
      web::Result<std::string> decoded = web::PercentDecode(value);
      std::string path = decoded ? std::move(*decoded) : std::string(value);
      // The router cleans the path first (a browser follows its redirect), so
      // "/src/../x" is a page and "/src/a/../b.css" a resource.
      std::string cleaned = web::CleanPath(path);
      // "//host/..." names another host.
      if (path.starts_with("/") && !path.starts_with("//") && cleaned.starts_with(kStaticPrefix)) {
        found.push_back({std::move(path), decoded.has_value()});
      }
    }
    i = j;
    // Script and style text is not markup, so a string such as "<img src=...>" in it must not
    // count as a tag.
    if (tag == "script" || tag == "style") {
      size_t end = web::LowerAscii(html.substr(i)).find("</" + tag);
      if (end == std::string_view::npos) break;
      i += end + 2;
    }
  }
  return found;
}

std::string RequestTarget(const SrcReference& reference) {
  if (reference.decodes) return web::EscapePath(web::CleanPath(reference.path));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  for (unsigned char c : reference.path) {
    // '%' itself is copied, so the broken escape reaches the service: "/src/a%zz b" becomes
    // "/src/a%zz%20b".
    if (c <= 0x20 || c >= 0x7f) {
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 0xf];
    } else {
      target += static_cast<char>(c);
    }
  }
  return target;
}

}  // namespace maintenance::ctl
