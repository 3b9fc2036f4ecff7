// Fuzzes the page handler behind the router, in process, over a small assets
// tree: the request's target, Host, Accept-Language, Accept, Range and
// If-Modified-Since come from the input, one per line. Whatever is asked,
// every file sent lies in the standard folder or in the folder named exactly
// by the Host, and no directory is ever sent.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "fuzz/check.h"
#include "maintenance/handle.h"
#include "maintenance/language.h"
#include "maintenance/page_lookup.h"
#include "web/message/http_parse.h"
#include "web/serve/router.h"

namespace {

namespace fs = std::filesystem;

// Answers each read with zero bytes and without suspending, so a handler that asks for the body of
// these GET requests is not left waiting.
class NoBody final : public web::BodyReader {
 public:
  web::Task<web::Result<size_t>> ReadSome(std::span<char>) override { co_return size_t{0}; }
};

struct Fixture {
  std::string base;    // holds the assets folder and a file beside it
  std::string assets;  // <base>/assets
  web::Handler handler;
};

// Null until the initializer has made the folder, then shared by all runs and never deleted,
// because the exit handler still reads its base.
Fixture* fixture = nullptr;

void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Runs at exit, so it takes the overload with an error code: a file that cannot be removed must
// not throw out of an exit handler, which would end in std::terminate.
void removeFixture() {
  std::error_code ignored;
  if (fixture) fs::remove_all(fixture->base, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "handle-fuzz.XXXXXX").string();
  // mkdtemp replaces the six X's in place, so from here on `pattern` is the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fixture = new Fixture{pattern, pattern + "/assets", {}};
  const fs::path assets = fixture->assets;
  for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
    writeFile(assets / "standard" / (std::string(page) + ".html"), page);
  }
  writeFile(assets / "standard/index.it.html", "index.it");
  writeFile(assets / "standard/src/style.css", "body{}");
  writeFile(assets / "standard/src/img/index.html", "img index");
  writeFile(assets / "standard/src/empty/.keep", "");
  writeFile(assets / "shop.example/index.html", "shop index");
  writeFile(assets / "shop.example/maintenance.de.html", "shop maintenance.de");
  writeFile(assets / "shop.example/src/a.css", "a{}");
  // Lies beside the assets folder, not in it: if a request climbed out and got this file, the
  // prefix check on the reply would fail.
  writeFile(fs::path(fixture->base) / "secret.html", "secret");
  std::atexit(removeFixture);

  fixture->handler = web::Route(maintenance::Handle(maintenance::Config{
      .AssetsFolderPath = fixture->assets,
      .StandardFolderName = "standard",
      .ErrorPageNames = {"404", "500", "502", "maintenance"},
      .IsOnUpdateMode = false,
      .Token = "token",
  }));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  // At most five line feeds split the input; the sixth piece keeps the rest, further line feeds
  // included. Short input is padded with empty views: "/\nshop.example" gives a target, a host and
  // four empty values.
  while (lines.size() < 5) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  lines.push_back(text);
  lines.resize(6);
  const std::string_view target = lines[0], host = lines[1], language = lines[2];

  std::string_view lang = maintenance::RequestLanguage(language);
  FUZZ_CHECK(language.starts_with(lang) && lang.find('-') == std::string_view::npos);

  // What the server lets through to the handler.
  auto parsed = web::ParseTarget("GET", target);
  if (!parsed || !web::ValidHost(host)) return 0;
  web::Request request;
  NoBody body;
  request.method = "GET";
  request.target.assign(target);
  request.path = parsed->path;
  request.raw_path = parsed->raw_path;
  request.query = parsed->query;
  request.has_query = parsed->has_query;
  // An authority in the target takes the place of the Host line. The folder check below compares
  // with this field, so it has to hold the host that the handler sees.
  request.host = parsed->authority.empty() ? std::string(host) : parsed->authority;
  request.headers.Add("Host", host);
  request.headers.Add("Accept-Language", language);
  request.headers.Add("Accept", lines[3]);
  request.headers.Add("Range", lines[4]);
  request.headers.Add("If-Modified-Since", lines[5]);
  request.body = &body;

  web::ResponseWriter writer;
  // run() returns once no work is left, so the handler has ended before the writer is finished and
  // read, and before the locals it uses go away.
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, fixture->handler(writer, request), boost::asio::detached);
  ioc.run();
  writer.Finish();

  FUZZ_CHECK(writer.status() >= 200 && writer.status() <= 599);
  for (const web::BodyPiece& piece : writer.body()) {
    const auto* range = std::get_if<web::FileRange>(&piece);
    if (range == nullptr) continue;
    std::string path = web::CleanFilePath(range->file->path());
    std::string_view inside = path;
    // The slash belongs to the prefix: without it a sibling such as "assets-old" would pass as
    // inside.
    FUZZ_CHECK(inside.starts_with(fixture->assets + "/"));
    inside.remove_prefix(fixture->assets.size() + 1);
    std::string_view folder = inside.substr(0, inside.find('/'));
    FUZZ_CHECK(folder == "standard" || folder == request.host);
    auto info = range->file->Stat();
    FUZZ_CHECK(info && !info->is_dir);
    // The offset is tested first so that the subtraction cannot go below zero, and offset +
    // length, which could overflow, is never formed. For the 6 bytes of "body{}", offset 2 allows
    // a length of up to 4.
    FUZZ_CHECK(range->offset <= info->size && range->length <= info->size - range->offset);
  }
  return 0;
}
