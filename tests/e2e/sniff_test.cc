// Content types judged from content, over the wire: static files without an
// extension are typed by sniffing their first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Puts files whose names have no extension into the served tree, fetches each over HTTP and
// compares the Content-Type with the one its bytes call for. One table drives both passes: the
// first writes every file before the server starts, the second requests them in the same order.
struct SniffCase {
  std::string name;
  std::string content;
  std::string type;
};

TEST(SniffOverTheWire, TypesFilesWithoutExtensionByContent) {
  using namespace std::string_literals;
  // Rows with NUL bytes need the s suffix: as a plain literal, the wasm row would end at its
  // leading \0 and write an empty file. Near misses matter too: "<html" followed by a newline, or
  // a byte-order mark before the tag, gives plain text.
  const std::vector<SniffCase> cases = {
      {"html", "\n\n<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"html-mixed-case", "<HtMl>", "text/html; charset=utf-8"},
      {"html-then-newline", "<html\n>", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf8-bom", "\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
      {"utf16be-bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf16le-bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"binary", "\x01\x02\x03 data"s, "application/octet-stream"},
      {"text", "plain words\n", "text/plain; charset=utf-8"},
  };
  AssetsTree assets;
  // The file standard/src/sniff/png is requested below as /src/sniff/png.
  for (const SniffCase& c : cases) assets.Write("standard/src/sniff/" + c.name, c.content);
  auto server = Server::Start(assets.str());
  ASSERT_NE(server, nullptr);
  for (const SniffCase& c : cases) {
    Response response = Exchange(server->port(), Get("/src/sniff/" + c.name));
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(response.body, c.content) << c.name;
  }
}

}  // namespace
}  // namespace e2e
