#include "maintenance/handle.h"

#include <string>

#include "base/filepath.h"
#include "maintenance/concat.h"
#include "maintenance/logger.h"
#include "maintenance/page_lookup.h"
#include "maintenance/page_upload.h"
#include "maintenance/pages.h"
#include "maintenance/static_files.h"

namespace maintenance {

namespace {

constexpr std::string_view kNoPage =
    "Error: no page to serve for this request. Please check that the page exists in the host "
    "folder or in the standard folder.";

// `path` as it is under the assets folder `cleanAssets` (a JoinFilePath
// result), for the access log: "standard/index.html".
std::string_view underAssets(std::string_view path, std::string_view cleanAssets) {
  if (cleanAssets == ".") return path;
  if (path.size() > cleanAssets.size() && path.starts_with(cleanAssets)) {
    std::string_view rest = path.substr(cleanAssets.size());
    if (cleanAssets.ends_with('/')) return rest;
    if (rest.front() == '/') return rest.substr(1);
  }
  return path;
}

// The page lookup of the request being handled on this thread. Its strings
// keep their capacity from one request to the next, so that a lookup builds
// its paths without allocating. One per thread is enough: a request fills
// it and is done with it before it next suspends (the reply copies what it
// keeps of the paths, and takes the file), so no two requests use it at once.
PageLookup::Found& threadFound() {
  thread_local PageLookup::Found found;
  return found;
}

}  // namespace

web::Handler Handle(Config config) {
  // The folders' paths are the same for every request.
  PageLookup pages(config.AssetsFolderPath, config.StandardFolderName);
  return [config = std::move(config), pages = std::move(pages)](
             web::ResponseWriter& w, web::Request& r) -> web::Task<void> {
    const std::string_view lang = RequestLanguage(r.Header("Accept-Language"));
    const std::string_view requestedPage =
        r.path.empty() ? std::string_view() : std::string_view(r.path).substr(1);

    if (r.Header("Accept") == "application/json") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      w.Write("{}");
      w.SetNote(web::ReplyKind::kProbe);
      co_return;
    }
    if (config.IsOnUpdateMode && r.method == "POST") {
      co_await handlePageUpload(w, r, config);
      co_return;
    }

    std::string_view selectedPageName = kIndexPage;
    if (r.path != "/" && isInArray(requestedPage, config.ErrorPageNames)) {
      selectedPageName = requestedPage;
    }

    // A page that will be sent is found by opening it; for a static request
    // the lookup only picks the folder whose src serves it.
    const bool is_static = requestedPage.starts_with(kStaticPrefix.substr(1));
    PageLookup::Found& found = threadFound();
    auto done =
        pages.Find(r.host, selectedPageName, lang,
                   is_static ? PageLookup::Take::kStatusOnly : PageLookup::Take::kOpen, found);
    // The assets folder can no longer be read: no request can be answered.
    if (!done) PlainFatal(done.error().message);
    const std::string& cleanAssets = pages.clean_assets_folder();

    if (is_static) {
      const std::string& pageFolder = pages.FolderOf(found);
      StaticFiles folder(pageFolder);
      FileSystem files(folder);
      web::ServeStatic(w, r, kStaticPrefix, files);
      if (w.notes_wanted()) {
        // StaticFolder(pageFolder) and the name the file server opened
        // there, for the note alone, which SetNote copies before this
        // request can suspend: one string serves all of the thread's.
        thread_local std::string file;
        AssignConcat(file, pageFolder, "/", kStaticFolderName,
                     web::StaticFileName(r.path, kStaticPrefix));
        w.SetNote(web::ReplyKind::kStatic, underAssets(file, cleanAssets));
      } else {
        w.SetNote(web::ReplyKind::kStatic);
      }
    } else if (!found.page.empty()) {
      web::ServeFile(w, r, found.page, std::move(found.file));
      if (w.notes_wanted()) {
        w.SetNote(web::ReplyKind::kPage, underAssets(found.page, cleanAssets));
      } else {
        w.SetNote(web::ReplyKind::kPage);
      }
    } else {
      w.WriteHeader(404);
      w.Write(kNoPage);
      w.SetNote(web::ReplyKind::kNotFound);
    }
  };
}

}  // namespace maintenance
