// The header fields of a request, in the order sent, with case-insensitive
// lookup by name. The fields the server and the handlers ask for on every
// request (Host, Accept, the conditionals, the framing fields, ...) have
// their first place noted as the fields are added, so asking for one of
// them by name costs no scan. A field is a pair of views: either into bytes
// that the one who adds it keeps unchanged while the list is used (the
// server's copy of the request head), or into the list's own copies.
// Not thread-safe; each request owns its own.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace web {

class RequestHeaders {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // The fields whose places are noted.
  enum class Known : uint8_t {
    kHost,
    kAccept,
    kAcceptLanguage,
    kAuthorization,
    kConnection,
    kContentLength,
    kContentType,
    kExpect,
    kIfMatch,
    kIfModifiedSince,
    kIfNoneMatch,
    kIfRange,
    kIfUnmodifiedSince,
    kProxyConnection,
    kRange,
    kTransferEncoding,
    kUpgrade,
    kOther,  // none of the above
  };
  static constexpr size_t kKnownCount = static_cast<size_t>(Known::kOther);

  // Which known field `name` names, in any case.
  static constexpr Known KnownOf(std::string_view name);

  RequestHeaders() = default;
  // A copy holds copies of the fields' bytes: it stays valid when the
  // bytes the original views do not.
  RequestHeaders(const RequestHeaders& other);
  RequestHeaders& operator=(const RequestHeaders& other);
  RequestHeaders(RequestHeaders&&) = default;
  RequestHeaders& operator=(RequestHeaders&&) = default;
  ~RequestHeaders() = default;

  // The value of the first field named `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const { return Find(name).value_or(""); }
  // The first value of `name`, or none when no field has that name (an
  // empty value is a value).
  std::optional<std::string_view> Find(std::string_view name) const {
    const Known known = KnownOf(name);
    return known == Known::kOther ? findOther(name) : Find(known);
  }
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  // The first value of a known field, or none.
  std::optional<std::string_view> Find(Known known) const {
    const uint32_t place = first_[static_cast<size_t>(known)];
    if (place == 0) return std::nullopt;
    return fields_[place - 1].second;
  }
  bool Has(Known known) const { return first_[static_cast<size_t>(known)] != 0; }
  // Whether more than one field of that name was added.
  bool Repeated(Known known) const { return (repeated_ >> static_cast<size_t>(known)) & 1; }
  // Whether any field is a conditional ("If-" anything) or Range.
  bool HasConditionOrRange() const { return condition_or_range_; }

  // Appends a field, copying its bytes.
  void Add(std::string_view name, std::string_view value);
  // Appends a field whose bytes the caller keeps unchanged while the list
  // holds it; `known` is KnownOf(name), found by the caller's own scan.
  void AddView(std::string_view name, std::string_view value, Known known) {
    fields_.emplace_back(name, value);
    note(known, name);
  }
  void AddView(std::string_view name, std::string_view value) {
    AddView(name, value, KnownOf(name));
  }
  // Empties the list, keeping the room of its list of fields for the next.
  void Clear();

  std::span<const Field> fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::optional<std::string_view> findOther(std::string_view name) const;
  // Notes the place of the field just appended.
  void note(Known known, std::string_view name) {
    const size_t k = static_cast<size_t>(known);
    if (known != Known::kOther) {
      if (first_[k] == 0) {
        first_[k] = static_cast<uint32_t>(fields_.size());
      } else {
        repeated_ |= uint32_t{1} << k;
      }
    }
    if (known == Known::kIfMatch || known == Known::kIfModifiedSince ||
        known == Known::kIfNoneMatch || known == Known::kIfRange ||
        known == Known::kIfUnmodifiedSince || known == Known::kRange ||
        (known == Known::kOther && name.size() >= 3 &&
         EqualsIgnoreCase(name.substr(0, 3), "If-"))) {
      condition_or_range_ = true;
    }
  }

  std::vector<Field> fields_;
  // The place of the first field of each known name, plus one; 0 for none.
  std::array<uint32_t, kKnownCount> first_{};
  uint32_t repeated_ = 0;  // bit k: more than one field of known name k
  bool condition_or_range_ = false;
  // The bytes of the fields added by Add. A deque, so that they never move.
  std::deque<std::string> owned_;
};

namespace internal {

// The known names, lower-case, in the order of RequestHeaders::Known.
inline constexpr std::array<std::string_view, RequestHeaders::kKnownCount> kKnownNames = {
    "host",
    "accept",
    "accept-language",
    "authorization",
    "connection",
    "content-length",
    "content-type",
    "expect",
    "if-match",
    "if-modified-since",
    "if-none-match",
    "if-range",
    "if-unmodified-since",
    "proxy-connection",
    "range",
    "transfer-encoding",
    "upgrade",
};

// Whether `name` equals the lower-case `known` of the same size in any case.
constexpr bool EqualsLowerNameBytes(std::string_view name, std::string_view known) {
  for (size_t i = 0; i < known.size(); ++i) {
    if (LowerAscii(name[i]) != known[i]) return false;
  }
  return true;
}

// A known name as the words that EqualsLowerName compares: the bytes at
// offsets 0, 8 and size - 8 (0 and size - 4 for a name shorter than 8), in
// memory order, each with the mask that folds case: 0x20 on a letter's
// byte, so that an upper-case letter matches and no other byte can.
struct NameWords {
  std::array<uint64_t, 3> word{};
  std::array<uint64_t, 3> mask{};
};

constexpr std::array<NameWords, RequestHeaders::kKnownCount> kKnownWords = [] {
  std::array<NameWords, RequestHeaders::kKnownCount> all{};
  for (size_t k = 0; k < all.size(); ++k) {
    const std::string_view name = kKnownNames[k];
    const size_t width = name.size() < 8 ? 4 : 8;
    const size_t offsets[3] = {0, name.size() < 8 ? name.size() - 4 : 8, name.size() - width};
    for (size_t w = 0; w < 3; ++w) {
      for (size_t i = 0; i < width && offsets[w] + i < name.size(); ++i) {
        const char c = name[offsets[w] + i];
        const uint64_t mask = (c >= 'a' && c <= 'z') ? 0x20 : 0;
        all[k].word[w] |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * i);
        all[k].mask[w] |= mask << (8 * i);
      }
    }
  }
  return all;
}();

// EqualsLowerNameBytes for known name `k`, a few words at a time.
constexpr bool EqualsLowerName(std::string_view name, size_t k) {
  const std::string_view known = kKnownNames[k];
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
    return EqualsLowerNameBytes(name, known);
  }
  const NameWords& words = kKnownWords[k];
  const char* p = name.data();
  const size_t n = known.size();
  if (n < 8) {
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | static_cast<uint32_t>(words.mask[0])) == static_cast<uint32_t>(words.word[0])) &&
           ((b | static_cast<uint32_t>(words.mask[1])) == static_cast<uint32_t>(words.word[1]));
  }
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + (n > 16 ? 8 : n - 8), 8);
  std::memcpy(&c, p + n - 8, 8);
  if (n <= 16)
    return ((a | words.mask[0]) == words.word[0]) && ((c | words.mask[2]) == words.word[2]);
  return ((a | words.mask[0]) == words.word[0]) && ((b | words.mask[1]) == words.word[1]) &&
         ((c | words.mask[2]) == words.word[2]);
}

}  // namespace internal

constexpr RequestHeaders::Known RequestHeaders::KnownOf(std::string_view name) {
  // The length and, where two names share it, one letter pick the one
  // candidate; a comparison then decides.
  Known candidate = Known::kOther;
  switch (name.size()) {
    case 4:
      candidate = Known::kHost;
      break;
    case 5:
      candidate = Known::kRange;
      break;
    case 6:
      candidate = LowerAscii(name[0]) == 'a' ? Known::kAccept : Known::kExpect;
      break;
    case 7:
      candidate = Known::kUpgrade;
      break;
    case 8:
      candidate = LowerAscii(name[3]) == 'r' ? Known::kIfRange : Known::kIfMatch;
      break;
    case 10:
      candidate = Known::kConnection;
      break;
    case 12:
      candidate = Known::kContentType;
      break;
    case 13:
      candidate = LowerAscii(name[0]) == 'a' ? Known::kAuthorization : Known::kIfNoneMatch;
      break;
    case 14:
      candidate = Known::kContentLength;
      break;
    case 15:
      candidate = Known::kAcceptLanguage;
      break;
    case 16:
      candidate = Known::kProxyConnection;
      break;
    case 17:
      candidate = LowerAscii(name[0]) == 'i' ? Known::kIfModifiedSince : Known::kTransferEncoding;
      break;
    case 19:
      candidate = Known::kIfUnmodifiedSince;
      break;
    default:
      return Known::kOther;
  }
  return internal::EqualsLowerName(name, static_cast<size_t>(candidate)) ? candidate
                                                                         : Known::kOther;
}

}  // namespace web
