// Which page file a request gets: the lookups of the request handler, which
// the companion tool's lint makes too, so that it reports what the service
// would serve. They read the disk afresh on every call and keep nothing, so
// any number may run at once.
//
// They are defined beside the handler (handle.cc), which calls them for
// every request.
#pragma once

#include <string>
#include <string_view>

namespace maintenance {

// The translated page <pageName>.<lang>.html when `lang` is a valid language
// and that file exists, else the plain <pageName>.html if it exists, else "".
// Any kind of entry that answers a status query (following links) counts.
std::string getTranslatedOrDefaultPage(const std::string& folderPath, const std::string& pageName,
                                       std::string_view lang);

// True when `assetsFolder` holds a directory named exactly `host` (a link to a
// directory does not count). Ends the process with status 1, after one plain
// log line on stderr, when the assets folder cannot be read.
bool hostfolderExists(const std::string& assetsFolder, std::string_view host);

}  // namespace maintenance
