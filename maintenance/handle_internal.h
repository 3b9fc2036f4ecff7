// Pieces of the request handler that tests exercise directly.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "web/serve_file.h"

namespace maintenance {

// Wraps a file system so that a directory is only ever handed out when it
// holds an index page: the static file server then never lists one.
class FileSystem final : public web::FileSystem {
 public:
  explicit FileSystem(web::FileSystem& wrapped) : fs(wrapped) {}
  // The opened file; for a directory, the directory only if "<path>/index.html"
  // opens too, else that probe's error.
  [[nodiscard]] web::Result<std::shared_ptr<web::File>> Open(std::string_view path) override;

 private:
  web::FileSystem& fs;
};

namespace internal {

// True when some element equals `value` byte for byte.
bool isInArray(std::string_view value, std::span<const std::string> array);

// <folderPath>/<pageName> when that entry answers a status query (following
// links, any kind of entry), else "".
std::string getPagefilePath(const std::string& folderPath, const std::string& pageName);

// The translated page <pageName>.<lang>.html when `lang` is a valid language
// and that file exists, else the plain <pageName>.html if it exists, else "".
std::string getTranslatedOrDefaultPage(const std::string& folderPath, const std::string& pageName,
                                       std::string_view lang);

// A page file that the lookup found: its path, and the file opened there when
// opening it is what found it (null when only its status answered).
struct PageFile {
  std::string path;
  std::shared_ptr<web::File> file;
};

// getPagefilePath for a page that is about to be sent: the entry is found by
// opening it, so the reply need not open it again. An entry that cannot be
// opened still counts when its status answers, with no file ("" when absent).
PageFile openPagefile(const std::string& folderPath, const std::string& pageName);

// getTranslatedOrDefaultPage through openPagefile: same candidates, same order.
PageFile openTranslatedOrDefaultPage(const std::string& folderPath, const std::string& pageName,
                                     std::string_view lang);

// True when `assetsFolder` holds a directory named exactly `host` (a link to a
// directory does not count). Ends the process with status 1, after one plain
// log line on stderr, when the assets folder cannot be read.
bool hostfolderExists(const std::string& assetsFolder, std::string_view host);

// The language asked for: the first Accept-Language value up to its first "-".
std::string_view requestLanguage(std::string_view accept_language);

}  // namespace internal
}  // namespace maintenance
