// Fuzzes the upload endpoint in process over a temporary assets folder. The
// input's first lines are the decoded URL path, the Authorization value and
// the Content-Type; the rest is the body, parsed with a small memory budget.
// Whatever is sent, nothing is written outside the assets folder, every file
// written is a page file of a valid host, page and language, no temporary
// file is left behind, and only the right token gets a 200.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/check.h"
#include "maintenance/language.h"
#include "maintenance/page_upload.h"
#include "maintenance/page_upload_internal.h"
#include "web/message/sniff.h"
#include "web/testing/fake_body_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "secret-token";
const std::vector<std::string> kErrorPages = {"404", "500", "502", "maintenance"};

std::string* base = nullptr;  // holds assets/ and a file beside it

void removeBase() {
  std::error_code ignored;
  if (base) fs::remove_all(*base, ignored);
}

// True when `name` is "<page>.html" or "<page>.<lang>.html" for a page name
// and a valid language.
bool isPageFileName(std::string_view name) {
  if (!name.ends_with(".html")) return false;
  name.remove_suffix(5);
  std::string_view page = name.substr(0, name.find('.'));
  if (page != "index" &&
      std::find(kErrorPages.begin(), kErrorPages.end(), page) == kErrorPages.end()) {
    return false;
  }
  if (page.size() == name.size()) return true;
  return maintenance::isValidLanguage(name.substr(page.size() + 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "upload-fuzz.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  base = new std::string(pattern);
  fs::create_directories(*base + "/assets/standard");
  std::ofstream(*base + "/assets/standard/index.html") << "<html>standard</html>";
  std::ofstream(*base + "/outside.html") << "<html>outside</html>";
  std::atexit(removeBase);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  const std::string assets = *base + "/assets";

  web::FakeBodyReader body{std::string(text), {7, 300}};
  web::Request r;
  r.method = "POST";
  r.path.assign(lines[0]);
  r.raw_path = r.path;
  r.headers.Add("Authorization", lines[1]);
  r.headers.Add("Content-Type", lines[2]);
  r.body = &body;
  maintenance::Config config{.AssetsFolderPath = assets,
                             .StandardFolderName = "standard",
                             .ErrorPageNames = kErrorPages,
                             .IsOnUpdateMode = true,
                             .Token = std::string(kToken)};
  web::ResponseWriter w;
  web::RunTask(maintenance::internal::handlePageUpload(w, r, config, web::DetectContentType, 256));

  if (w.status() == 200) FUZZ_CHECK(lines[1].find(kToken) != std::string_view::npos);

  // Walk what is there now, check it, and put the tree back as it was.
  FUZZ_CHECK(fs::exists(*base + "/outside.html"));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(*base)) {
    (void)entry;
    ++entries;
  }
  FUZZ_CHECK(entries == 2);  // assets/ and outside.html, nothing new beside them
  for (const auto& host : fs::directory_iterator(assets)) {
    std::string name = host.path().filename().string();
    FUZZ_CHECK(host.is_directory() && !host.is_symlink());
    FUZZ_CHECK(name == "standard" || maintenance::isValidHost(name));
    for (const auto& file : fs::directory_iterator(host.path())) {
      FUZZ_CHECK(file.is_regular_file());
      FUZZ_CHECK(isPageFileName(file.path().filename().string()));
    }
    if (name != "standard") fs::remove_all(host.path());
  }
  std::ofstream(assets + "/standard/index.html", std::ios::trunc) << "<html>standard</html>";
  for (const auto& file : fs::directory_iterator(assets + "/standard")) {
    if (file.path().filename() != "index.html") fs::remove(file.path());
  }
  return 0;
}
