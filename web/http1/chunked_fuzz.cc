// Fuzzes the reading of a chunked body's framing. The first byte sets how
// the rest arrives (in pieces of 1 to 16 bytes, or at once); the rest is
// the body. However the bytes arrive, the outcome must be the same: the
// data, the error and whether the body ended. While the decoder waits for
// more, what it holds never spans a line break, so no line is read past
// its first CR or LF. A body that ends takes nothing after its final empty
// line, and ends the same with the input cut right there.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/http1/chunked.h"

namespace {

struct Outcome {
  std::string data;
  std::string error;
  bool done = false;
  size_t used = 0;  // bytes taken, framing and data
};

Outcome decode(std::string_view input, size_t piece) {
  web::ChunkedDecoder decoder(256);
  Outcome out;
  std::string held;
  size_t fed = 0;
  for (;;) {
    auto taken = decoder.TakeFraming(held);
    if (!taken) {
      out.error = taken.error().message;
      FUZZ_CHECK(!out.error.empty());
      break;
    }
    FUZZ_CHECK(*taken <= held.size());
    held.erase(0, *taken);
    out.used += *taken;
    if (decoder.done()) break;
    if (decoder.data_left() > 0 && !held.empty()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(decoder.data_left(), held.size()));
      out.data.append(held, 0, n);
      held.erase(0, n);
      out.used += n;
      decoder.TakeData(n);
      continue;
    }
    if (decoder.data_left() == 0) {
      size_t brk = held.find_first_of("\r\n");
      FUZZ_CHECK(brk == std::string::npos || (brk + 1 == held.size() && held[brk] == '\r'));
    }
    if (fed == input.size()) break;
    size_t n = piece == 0 ? input.size() - fed : std::min(piece, input.size() - fed);
    held.append(input.substr(fed, n));
    fed += n;
  }
  out.done = decoder.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  size_t piece = bytes[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  Outcome whole = decode(input, 0);
  Outcome pieces = decode(input, piece);
  FUZZ_CHECK(pieces.data == whole.data);
  FUZZ_CHECK(pieces.error == whole.error);
  FUZZ_CHECK(pieces.done == whole.done);
  if (whole.done) {
    FUZZ_CHECK(pieces.used == whole.used);
    FUZZ_CHECK(input.substr(0, whole.used).ends_with("\r\n\r\n"));
    Outcome cut = decode(input.substr(0, whole.used), piece);
    FUZZ_CHECK(cut.done && cut.data == whole.data && cut.used == whole.used);
  }
  return 0;
}
