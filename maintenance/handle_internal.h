// Pieces of the request handler that tests exercise directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "maintenance/page_lookup.h"
#include "maintenance/pages.h"
#include "web/file.h"

namespace maintenance::internal {

// <folderPath>/<pageName> when that entry answers a status query (following
// links, any kind of entry), else "".
std::string getPagefilePath(const std::string& folderPath, const std::string& pageName);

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

// getTranslatedOrDefaultPage and openTranslatedOrDefaultPage for a folder
// path that web::JoinFilePath returned, which the candidates' paths then
// extend without cleaning them again.
std::string getTranslatedOrDefaultPageIn(const std::string& cleanFolder, std::string_view pageName,
                                         std::string_view lang);
PageFile openTranslatedOrDefaultPageIn(const std::string& cleanFolder, std::string_view pageName,
                                       std::string_view lang);

// Whether `host` is a name a listing of the assets folder could hold.
bool listableHostName(std::string_view host);

// web::JoinFilePath({assetsFolder, host}), given `cleanAssets`, which is
// web::JoinFilePath({assetsFolder}): a listable host name is one element,
// which needs only the separator, not a cleaning pass.
std::string hostFolderPathIn(const std::string& assetsFolder, const std::string& cleanAssets,
                             std::string_view host);

// hostfolderExists, given `entry`: web::JoinFilePath({assetsFolder, host}),
// which is only read when listableHostName(host).
bool hostfolderExistsAt(const std::string& assetsFolder, std::string_view host,
                        const std::string& entry);

// The language asked for: the first Accept-Language value up to its first "-".
std::string_view requestLanguage(std::string_view accept_language);

}  // namespace maintenance::internal
