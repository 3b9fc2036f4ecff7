// Fuzz target for form parsing. The input's first line is the Content-Type,
// the rest the body. The body is parsed twice, whole and in small uneven
// chunks, and the two outcomes must be the same: how the network splits a
// body may never change what is parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/message/multipart.h"
#include "web/testing/fake_body_reader.h"

namespace {

std::string parse(const std::string& content_type, const std::string& body,
                  std::vector<size_t> chunks) {
  web::FakeBodyReader reader(body, std::move(chunks));
  web::Request r;
  r.method = "POST";
  r.path = "/";
  r.headers.Add("Content-Type", content_type);
  r.body = &reader;
  // A small budget, so that files also take the temporary file path.
  auto form = web::RunTask(web::ParseMultipartForm(r, 64));
  if (!form) return "error: " + form.error().message;
  std::string out;
  for (auto& [name, files] : (*form)->file) {
    for (auto& file : files) {
      std::string contents;
      char buffer[100];
      for (;;) {
        auto n = file->Read(buffer);
        if (!n) __builtin_trap();
        if (*n == 0) break;
        contents.append(buffer, *n);
      }
      if (contents.size() != file->size()) __builtin_trap();
      out += "file " + name + "[" + file->filename() + "]=" + contents + "\n";
    }
  }
  for (auto& [name, values] : (*form)->value) {
    for (auto& value : values) out += "value " + name + "=" + value + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string content_type(input.substr(0, newline));
  const std::string body(input.substr(newline + 1));
  if (parse(content_type, body, {}) != parse(content_type, body, {1, 3, 2})) __builtin_trap();
  return 0;
}
