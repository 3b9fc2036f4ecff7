// Static resources: the files of the `src` folder beside a folder's pages,
// served under /src/ without ever listing a folder. The service serves them
// through FileSystem; the companion tool's lint asks StaticFileExists
// whether a page's reference to one leads to a file. FileSystem is used by
// one request at a time and opens files with File::Open, whose kept
// descriptors are checked against the path first (base/file.h); the rest is
// pure or asks the disk on every call, and is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/serve/serve_file.h"

namespace maintenance {

// The path prefix of static resources.
inline constexpr std::string_view kStaticPrefix = "/src/";

// The name of the folder of static resources beside a folder's pages.
inline constexpr std::string_view kStaticFolderName = "src";

// The folder that serves /src/ for the pages of `pageFolder`: "<pageFolder>/src".
inline std::string StaticFolder(std::string_view pageFolder) {
  std::string folder;
  folder.reserve(pageFolder.size() + 1 + kStaticFolderName.size());
  folder.append(pageFolder).append("/").append(kStaticFolderName);
  return folder;
}

// The files of StaticFolder(pageFolder), opened as web::Dir of that folder
// opens them, for a `pageFolder` that web::JoinFilePath returned (as every
// PageLookup folder is). Borrows `pageFolder`, and builds the path of a
// cleaned name without allocating.
class StaticFiles final : public web::FileSystem {
 public:
  explicit StaticFiles(std::string_view pageFolder) : page_folder_(pageFolder) {}
  [[nodiscard]] web::Result<std::shared_ptr<web::File>> Open(std::string_view name) override;

 private:
  std::string_view page_folder_;
};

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

// Whether a request for `path` (percent-decoded, beginning with
// kStaticPrefix) is sent a file from `staticFolder`: the rest of the path,
// cleaned, names a regular file there, or a folder holding a regular
// index.html. Judged by status queries, following links.
bool StaticFileExists(const std::string& staticFolder, std::string_view path);

}  // namespace maintenance
