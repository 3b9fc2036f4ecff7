// Content types by file-name extension: a fixed table, overridden by the
// host system's table (/etc/mime.types), which is read once, on first use.
// MimeTypes objects are not synchronised; TypeByExtension is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

class MimeTypes {
 public:
  // The fixed table (".html", ".css", ".js", ".png", ...).
  static MimeTypes Builtin();

  // Adds the entries of a table in mime.types form ("type ext1 ext2 ...",
  // "#" comments), replacing earlier entries for the same extensions. A
  // "text/..." type without parameters gets "; charset=utf-8". A ".js" entry
  // of plain text is skipped, as it would stop browsers running scripts.
  void Merge(std::string_view table);

  // The type for `ext` (".css", with the dot; case-insensitive), or "" when unknown.
  std::string_view Lookup(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The type for `ext` in the built-in table merged with /etc/mime.types (when
// it can be read), or "" when unknown.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace web
