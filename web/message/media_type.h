// Media types as Content-Type and Content-Disposition values carry them:
// "type/subtype; name=value; ...". Pure and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

struct MediaType {
  std::string type;                                        // "multipart/form-data", lower-cased
  std::map<std::string, std::string, std::less<>> params;  // names lower-cased, values unquoted
};

// Parses a Content-Type or Content-Disposition value: "type/subtype" or a bare
// "type" (case-insensitive), then ";"-separated parameters whose values are
// tokens or quoted strings. Fails with a "mime: ..." message.
[[nodiscard]] Result<MediaType> ParseMediaType(std::string_view value);

// Splits the leading MIME token (printable ASCII but blanks and
// ()<>@,;:\"/[]?=) off `s`; returns "" when `s` does not start with one.
std::string_view ConsumeMimeToken(std::string_view& s);

}  // namespace web
