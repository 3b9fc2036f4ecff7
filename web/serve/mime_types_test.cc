/*
 * Checks the fixed table, the merging of a host table and the process-wide lookup. The first two
 * tests build their own tables, so the machine they run on does not matter. The last one goes
 * through the machine's own table and therefore asserts no exact type for the extensions it finds.
 */
#include "web/serve/mime_types.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(MimeTypesTest, BuiltinTable) {
  const MimeTypes t = MimeTypes::Builtin();
  // The last four rows cover case folding and the misses: an extension outside the table, an empty
  // one, and one without its dot.
  const std::pair<const char*, const char*> cases[] = {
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
      {".PNG", "image/png"},
      {".txt", ""},
      {"", ""},
      {"png", ""},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(t.Lookup(ext), want) << ext;
}

TEST(MimeTypesTest, HostTableTakesPrecedence) {
  MimeTypes t = MimeTypes::Builtin();
  // Both "js" lines are plain text, one given its charset by Merge and one bringing its own, and
  // both must be skipped. "notatype" has no slash, so its line adds nothing.
  t.Merge(
      "# comment line png\n"
      "image/x-portable   png PNG2\n"
      "text/css\t\tcss\r\n"
      "text/plain  js txt # trailing comment md\n"
      "text/plain;charset=utf-8 js\n"
      "application/x-module mjs\n"
      "application/x-thing  thing\n"
      "notatype  foo\n"
      "TEXT/Markdown MD\n"
      "application/empty\n");
  // ".html" is not in the merged text and shows that other entries survive. ".md" comes from the
  // "MD" line, not from the word in the trailing comment.
  const std::pair<const char*, const char*> cases[] = {
      {".png", "image/x-portable"},
      {".png2", "image/x-portable"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "application/x-module"},
      {".txt", "text/plain; charset=utf-8"},
      {".thing", "application/x-thing"},
      {".foo", ""},
      {".md", "text/markdown; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(t.Lookup(ext), want) << ext;
}

TEST(MimeTypesTest, ProcessTableKeepsScriptsRunnable) {
  EXPECT_NE(TypeByExtension(".js"), "");
  EXPECT_FALSE(TypeByExtension(".js").starts_with("text/plain"));
  EXPECT_EQ(TypeByExtension(".wasm").empty(), false);
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace web
