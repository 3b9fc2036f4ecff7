#include "cmd/maintenancectl/seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_ops.h"
#include "base/filepath.h"

namespace maintenance::ctl {
namespace {

// Copies `source` to `target` unless `target` is there: anything at that
// name, a link that leads nowhere included, stays. The copy is written beside
// the target and given its name with link(), which, unlike rename(), fails
// rather than replace a file that appeared meanwhile. Returns whether the
// file was copied.
web::Result<bool> copyFile(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return web::Unexpected(web::PathError("stat", target, errno));

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return web::Unexpected(web::PathError("open", source, errno));
  auto out = web::FileBeside::Create(target, "seed");
  if (!out) {
    ::close(in);
    return web::Unexpected(out.error());
  }
  web::Result<void> copied;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = web::Unexpected(web::PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    copied = web::WriteAll((*out)->fd(), std::string_view(buffer, static_cast<size_t>(n)), target);
    if (!copied) break;
  }
  ::close(in);
  if (copied) copied = (*out)->Sync();
  if (!copied) return web::Unexpected(copied.error());
  // Another seed, or an upload, may have made the file first: it stays.
  return (*out)->LinkUnlessThere();
}

web::Result<void> seedFolder(const std::string& from, const std::string& assets,
                             const std::string& relative, SeedReport& report) {
  const std::string source_folder = web::JoinFilePath({from, relative});
  const std::string target_folder = web::JoinFilePath({assets, relative});
  if (auto made = web::MakeFolder(target_folder, web::Parents::kNo); !made) return made;
  auto names = web::ListFolder(source_folder);
  if (!names) return web::Unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string source = web::JoinFilePath({source_folder, name});
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      return web::Unexpected(web::PathError("stat", source, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto seeded = seedFolder(from, assets, entry, report); !seeded) return seeded;
    } else if (S_ISREG(st.st_mode)) {
      auto copied = copyFile(source, web::JoinFilePath({assets, entry}));
      if (!copied) return web::Unexpected(copied.error());
      if (*copied) {
        report.copied.push_back(entry);
      } else {
        ++report.kept;
      }
    } else {
      return web::Fail(source + ": neither a file nor a folder");
    }
  }
  return {};
}

}  // namespace

web::Result<SeedReport> Seed(const std::string& from, const std::string& assets) {
  SeedReport report;
  struct stat st {};
  // Both checks come before seedFolder, which makes `assets` first; a wrong source path therefore
  // leaves no empty assets folder behind.
  if (::stat(from.c_str(), &st) != 0) return web::Unexpected(web::PathError("stat", from, errno));
  if (!S_ISDIR(st.st_mode)) return web::Fail(from + ": not a folder");
  if (auto seeded = seedFolder(from, assets, "", report); !seeded) {
    return web::Unexpected(seeded.error());
  }
  return report;
}

}  // namespace maintenance::ctl
