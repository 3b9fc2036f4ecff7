// Fuzzes the reading of a reply as a client gets it. The first byte sets
// whether the reply answers a HEAD request and in what pieces (1 to 64
// bytes) the rest arrives; the rest is the reply, after which the peer
// closes. A reply read whole is read the same in pieces, taking the same
// bytes; its status has three digits, its body fits the limit and a HEAD
// reply has none; nothing is taken after the reply ends.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/http1/response_parse.h"

namespace {

constexpr uint64_t kMaxBody = 1024;

struct Outcome {
  bool done = false;
  web::ParsedResponse reply;
  size_t taken = 0;
};

Outcome read(std::string_view wire, bool to_head, size_t piece) {
  web::ResponseParser parser(kMaxBody, to_head);
  Outcome out;
  std::string held;
  size_t fed = 0;
  while (!parser.Done() && fed < wire.size()) {
    size_t n = std::min(piece, wire.size() - fed);
    held.append(wire.substr(fed, n));
    fed += n;
    auto used = parser.Put(held);
    if (!used) {
      FUZZ_CHECK(!used.error().message.empty());
      return out;
    }
    FUZZ_CHECK(*used <= held.size());
    held.erase(0, *used);
    out.taken = fed - held.size();
  }
  if (!parser.Done()) {
    if (!parser.GotSome() || !parser.PutEof()) return out;
    out.taken = fed - held.size();
  }
  FUZZ_CHECK(parser.Done());
  out.done = true;
  out.reply = parser.Take();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool to_head = (data[0] & 0x80) != 0;
  const size_t piece = 1 + (data[0] & 0x3f);
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = read(wire, to_head, wire.size());
  if (!whole.done) return 0;
  FUZZ_CHECK(whole.reply.status >= 0 && whole.reply.status <= 999);
  FUZZ_CHECK(whole.reply.body.size() <= kMaxBody);
  FUZZ_CHECK(whole.taken <= wire.size());
  if (to_head) FUZZ_CHECK(whole.reply.body.empty());
  for (const auto& [name, value] : whole.reply.headers) FUZZ_CHECK(!name.empty());

  Outcome pieces = read(wire, to_head, piece);
  FUZZ_CHECK(pieces.done);
  FUZZ_CHECK(pieces.taken == whole.taken);
  FUZZ_CHECK(pieces.reply.status == whole.reply.status);
  FUZZ_CHECK(pieces.reply.reason == whole.reply.reason);
  FUZZ_CHECK(pieces.reply.headers == whole.reply.headers);
  FUZZ_CHECK(pieces.reply.body == whole.reply.body);

  // The reply ends where it said: cut there, it reads the same.
  if (whole.taken < wire.size()) {
    Outcome cut = read(wire.substr(0, whole.taken), to_head, wire.size());
    FUZZ_CHECK(cut.done && cut.taken == whole.taken);
    FUZZ_CHECK(cut.reply.body == whole.reply.body);
  }
  return 0;
}
