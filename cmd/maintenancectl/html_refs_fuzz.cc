// Fuzzes the tool's scan of a page for /src/ references. Every reference
// found cleans to a path under /src/ on this host; the target asked for it
// is one a request line can carry, and the service reads it back as the
// cleaned path or, for an escape it refuses, refuses it too. The references
// are at most as long as the page, and a page inside a comment or a script
// element refers to nothing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cmd/maintenancectl/html_refs.h"
#include "fuzz/check.h"
#include "maintenance/static_files.h"
#include "web/message/http_parse.h"
#include "web/serve/router.h"

namespace {

// Bytes a request line carries as they are: no blank, control or non-ASCII byte.
bool fitsRequestLine(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

bool containsIgnoreCase(std::string_view text, std::string_view word) {
  return web::LowerAscii(text).find(word) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::vector<maintenance::ctl::SrcReference> found = maintenance::ctl::SrcReferences(html);

  // Each reference is an attribute value ("src=" or "href=" at least) of
  // its own, and decoding never lengthens a value.
  FUZZ_CHECK(found.size() <= static_cast<size_t>(std::count(html.begin(), html.end(), '=')));
  size_t total = 0;
  for (const auto& reference : found) total += reference.path.size();
  FUZZ_CHECK(total <= html.size());

  for (const auto& reference : found) {
    const std::string& path = reference.path;
    FUZZ_CHECK(path.starts_with("/") && !path.starts_with("//"));
    FUZZ_CHECK(web::CleanPath(path).starts_with(maintenance::kStaticPrefix));
    const std::string target = maintenance::ctl::RequestTarget(reference);
    FUZZ_CHECK(fitsRequestLine(target));
    FUZZ_CHECK(target.find_first_of("?#") == std::string::npos);
    web::Result<web::ParsedTarget> parsed = web::ParseTarget("GET", target);
    if (reference.decodes) {
      // The service gets the resource the browser resolved, with no
      // redirect and no query.
      FUZZ_CHECK(parsed.has_value());
      FUZZ_CHECK(!parsed->has_query);
      FUZZ_CHECK(parsed->path == web::CleanPath(path));
      FUZZ_CHECK(web::IsCleanPath(parsed->path));
      FUZZ_CHECK(parsed->path.starts_with(maintenance::kStaticPrefix));
    } else {
      // Kept as the page has it, and still refused once escaped for the request line.
      FUZZ_CHECK(html.find(path) != std::string_view::npos);
      FUZZ_CHECK(!web::PercentDecode(path).has_value());
      FUZZ_CHECK(!parsed.has_value());
    }
  }

  if (html.find("-->") == std::string_view::npos) {
    FUZZ_CHECK(maintenance::ctl::SrcReferences("<!--" + std::string(html) + "-->").empty());
  }
  if (!containsIgnoreCase(html, "</script")) {
    FUZZ_CHECK(
        maintenance::ctl::SrcReferences("<script>" + std::string(html) + "</script>").empty());
  }
  // Text before the first tag changes nothing.
  const auto shifted = maintenance::ctl::SrcReferences("text " + std::string(html));
  FUZZ_CHECK(shifted.size() == found.size());
  for (size_t i = 0; i < found.size() && i < shifted.size(); ++i) {
    FUZZ_CHECK(shifted[i].path == found[i].path && shifted[i].decodes == found[i].decodes);
  }
  return 0;
}
