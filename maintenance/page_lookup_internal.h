// Pieces of the page lookup that tests exercise directly.
#pragma once

#include <string>
#include <string_view>

namespace maintenance::internal {

// Whether `host` is a name a listing of the assets folder could hold.
inline bool listableHostName(std::string_view host) {
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
         host.find('\0') == std::string_view::npos;
}

// Sets `out` to web::JoinFilePath({assetsFolder, host}), given `cleanAssets`,
// which is web::JoinFilePath({assetsFolder}), and `listable`, which is
// listableHostName(host) as the lookup has asked already: a listable host
// name is one element, which needs only the separator, not a cleaning pass.
// `out` keeps its capacity, so that a string reused for every lookup stops
// allocating.
void hostFolderPathIn(std::string& out, const std::string& assetsFolder,
                      const std::string& cleanAssets, std::string_view host, bool listable);

// Sets `out` to web::JoinFilePath({cleanFolder, PageFileName(pageName, lang)})
// for a folder path that web::JoinFilePath returned, which the page's path
// then extends without cleaning it again; `out` keeps its capacity.
void pagePathIn(std::string& out, std::string_view cleanFolder, std::string_view pageName,
                std::string_view lang);

}  // namespace maintenance::internal
