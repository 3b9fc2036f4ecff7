// The references from a page to the service's static resources (/src/...),
// found in the page's HTML as a browser would load them. Pure; used by lint
// for its offline check and by upload for the check after storing a page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace maintenance::ctl {

// Pages are small; a reference beyond this far into a file is not looked for.
inline constexpr size_t kMaxScannedPage = 4 * 1024 * 1024;

// A page's reference to a static resource.
struct SrcReference {
  // Percent-decoded, without query or fragment; as written when it holds an
  // escape that the service refuses.
  std::string path;
  // False for such an escape: the service answers 400, so nothing loads.
  bool decodes = true;
};

// The values of href and src attributes in `html` that begin with "/src/",
// in document order. Comments and the contents of script and style elements
// are skipped.
std::vector<SrcReference> SrcReferences(std::string_view html);

// The request target that a browser sends for `reference`: the path with
// its "." and ".." segments resolved and escaped for a request line; for a
// refused escape, the path as written with only its blanks, controls and
// non-ASCII bytes escaped, so that the service sees the escape as the page has it.
std::string RequestTarget(const SrcReference& reference);

}  // namespace maintenance::ctl
