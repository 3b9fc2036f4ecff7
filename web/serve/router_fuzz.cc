// Fuzzes path cleaning: a clean path begins with "/", has no empty, "." or
// ".." segment, and cleaning it again changes nothing; the cleanliness test
// agrees with cleaning.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/serve/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = web::CleanPath(path);
  FUZZ_CHECK(web::IsCleanPath(path) == (clean == path));
  FUZZ_CHECK(web::IsCleanPath(clean));
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(web::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  std::string_view c = clean;
  FUZZ_CHECK(c.find("/./") == std::string_view::npos && c.find("/../") == std::string_view::npos);
  FUZZ_CHECK(!c.ends_with("/.") && !c.ends_with("/.."));
  FUZZ_CHECK(clean.size() <= path.size() + 1);
  // The trailing slash is kept, and only kept.
  if (clean != "/") FUZZ_CHECK(c.ends_with('/') == (!path.empty() && path.back() == '/'));
  return 0;
}
