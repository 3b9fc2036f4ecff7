/*
 * Maps file-name extensions to content types. Keys are lower-case with their dot, and lookups
 * lower the extension they are given to match. The process-wide table starts from the fixed
 * entries, takes the host's on top, and is only read after that, so the views it hands out stay
 * valid.
 */
#include "web/serve/mime_types.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "base/text.h"

namespace web {

namespace {

// Counting "\r" as a blank keeps it off the last extension of a line ended by CRLF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

MimeTypes MimeTypes::Builtin() {
  MimeTypes t;
  t.types_ = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  return t;
}

void MimeTypes::Merge(std::string_view table) {
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a newline takes all that is left; npos + 1 would wrap to 0 and the loop
    // would not end.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string type;
    // The first word becomes the type, and each later word is an extension for it.
    while (true) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      size_t n = 0;
      while (n < line.size() && !isBlank(line[n])) ++n;
      std::string_view word = line.substr(0, n);
      line.remove_prefix(n);
      if (type.empty()) {
        if (word.find('/') == std::string_view::npos) break;  // not a table line
        type = LowerAscii(word);
        // "text/css" becomes "text/css; charset=utf-8", while "text/plain;charset=utf-8" stays as
        // it is.
        if (type.starts_with("text/") && type.find(';') == std::string::npos) {
          type += "; charset=utf-8";
        }
        continue;
      }
      // Appended, not a literal prepended to a temporary: g++ 12 at -O3
      // takes that for an overlapping copy (a false -Wrestrict).
      std::string ext(1, '.');
      ext += LowerAscii(word);
      // Parameters are cut off before comparing, as the charset may have just been added. The
      // line's other extensions are still taken.
      if (ext == ".js" && type.substr(0, type.find(';')) == "text/plain") continue;
      types_[std::move(ext)] = type;
    }
  }
}

// The view points into the table, so it lasts until a Merge replaces that entry or the object
// goes.
std::string_view MimeTypes::Lookup(std::string_view ext) const {
  auto it = types_.find(LowerAscii(ext));
  return it == types_.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view TypeByExtension(std::string_view ext) {
  // Built on first use; the language makes that initialisation thread-safe.
  static const MimeTypes table = [] {
    MimeTypes t = MimeTypes::Builtin();
    std::ifstream in("/etc/mime.types");
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      t.Merge(content.str());
    }
    return t;
  }();
  return table.Lookup(ext);
}

}  // namespace web
