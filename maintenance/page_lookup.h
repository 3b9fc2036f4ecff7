// Which page file a request gets, and which folder's `src` serves its static
// resources: the one lookup of the request handler, which the companion
// tool's lint makes too, so that it reports what the service would serve.
// It asks the disk on every call and keeps nothing itself, so any number may
// run at once; a page it opens may reuse a descriptor that File::Open kept,
// which is checked against the path first (base/file.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace maintenance {

// The language asked for: the first Accept-Language value up to its first "-".
inline std::string_view RequestLanguage(std::string_view accept_language) {
  return accept_language.substr(0, accept_language.find('-'));
}

class PageLookup {
 public:
  // How a found page is taken. A page that is about to be sent is found by
  // opening it, so that the reply need not open it again; a lookup that only
  // picks a folder (a static request, or lint) asks for its status.
  enum class Take { kOpen, kStatusOnly };

  struct Found {
    // The page file, "" when neither folder has the page.
    std::string page;
    // The file opened at `page` with Take::kOpen; null when only its status
    // answered (it exists but cannot be opened: the reply says why).
    std::shared_ptr<web::File> file;
    // Whether the page comes from the standard folder (or from no folder),
    // not from the host's own.
    bool standard = false;
    // The host's folder, when the page was found there (else ""): see FolderOf.
    std::string host_folder;
  };

  // The lookups in `assetsFolder` (as given on the command line), whose
  // folder `standardFolderName` serves every host without pages of its own.
  PageLookup(std::string assetsFolder, std::string_view standardFolderName);

  // The page <pageName>.<lang>.html when `lang` is a valid language and that
  // file exists, else <pageName>.html: in the folder named exactly `host`
  // when HostFolderExists, else in the standard folder. Any kind of entry
  // that answers a status query (following links) counts as a page. Fails
  // only when the assets folder cannot be read.
  web::Result<Found> Find(std::string_view host, std::string_view pageName, std::string_view lang,
                          Take take) const;
  // The same lookup into `found`, whose every member it sets when it
  // succeeds. Its strings keep their capacity, so that a caller that reuses
  // one Found for every lookup (the service, one per thread) builds the
  // paths without allocating.
  web::Result<void> Find(std::string_view host, std::string_view pageName, std::string_view lang,
                         Take take, Found& found) const;

  // The folder `found` was found in, or the standard folder when no folder
  // has the page: its `src` serves the request's static resources.
  const std::string& FolderOf(const Found& found) const {
    return found.standard ? standard_ : found.host_folder;
  }

  // True when the assets folder holds a directory named exactly `host`, as a
  // listing of it would (a link to a directory does not count); an error when
  // the assets folder cannot be read. Costs no descriptor, so that a server
  // short of them goes on.
  web::Result<bool> HostFolderExists(std::string_view host) const;

  // The assets folder, cleaned: web::JoinFilePath({assetsFolder}).
  const std::string& clean_assets_folder() const { return clean_assets_; }

 private:
  // HostFolderExists, given `entry`: the host's folder, which is only read
  // when `listable`: internal::listableHostName(host).
  web::Result<bool> hostFolderExistsAt(bool listable, const std::string& entry) const;

  std::string assets_;
  std::string clean_assets_;  // web::JoinFilePath({assets_})
  std::string standard_;      // web::JoinFilePath({assets_, standardFolderName})
};

}  // namespace maintenance
