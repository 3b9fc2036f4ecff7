// Fuzzes content sniffing: a type is always named, and only the first 512
// bytes decide it.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "web/message/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view type = web::DetectContentType(body);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(type.find('/') != std::string_view::npos);
  FUZZ_CHECK(type.find_first_of("\r\n") == std::string_view::npos);
  if (body.size() > web::kSniffLength) {
    FUZZ_CHECK(web::DetectContentType(body.substr(0, web::kSniffLength)) == type);
  }
  return 0;
}
