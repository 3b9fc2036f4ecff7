// The seed command: fills an assets folder with the default pages that it
// lacks, for a volume that starts empty (a container's first start). Several
// seeds of one folder may run at once, and the service may serve from it
// meanwhile: files appear whole, and a file that is there is never replaced.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace maintenance::ctl {

// Where the package and the container image put the default pages.
inline constexpr char kDefaultPages[] = "/usr/share/maintenance/assets";

struct SeedReport {
  std::vector<std::string> copied;  // files made, relative to the assets folder, in name order
  size_t kept = 0;                  // files left as they were, since the folder had them
};

// Copies every regular file under `from` to the same place under `assets`
// where `assets` has no entry of that name, making the folders on the way
// (`assets` itself too, when its parent is there). Links in `from` are
// followed; other kinds of file are refused. Fails at the first error, with
// the path and the system's reason; the files copied until then stay.
[[nodiscard]] web::Result<SeedReport> Seed(const std::string& from, const std::string& assets);

}  // namespace maintenance::ctl
