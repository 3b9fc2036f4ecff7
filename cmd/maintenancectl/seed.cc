/*
 * Copies a tree of default pages into an assets folder, adding only what is absent. Seed checks
 * the source and starts seedFolder, which walks the tree depth first, makes each matching folder
 * and hands each regular file to copyFile. One SeedReport is passed by reference through the
 * recursion, and the first error travels back up through every level in its place. No lock is
 * held: runs at the same time rely on mkdir() and link() failing with EEXIST when another run was
 * first.
 */
#include "cmd/maintenancectl/seed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace maintenance::ctl {
namespace {

// An empty part adds no slash, so the top level, whose relative path is "", yields the folder
// itself. "assets/" and "assets" both give "assets/standard" for the name "standard".
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The names in `folder` without "." and "..", in name order.
web::Result<std::vector<std::string>> listFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return web::Unexpected(web::PathError("open", folder, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared before each call because the work on the name may have changed it.
    errno = 0;
  }
  // Saved first, since closedir() may overwrite errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return web::Unexpected(web::PathError("read", folder, err));
  // readdir() gives no fixed order; sorting makes the report's order the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Makes `folder` unless a folder (or a link to one) is there already.
web::Result<void> makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // EEXIST here means that something other than a folder holds the name, so the message says "not
  // a directory" instead of "file exists". Only one level is made, hence a missing parent fails
  // with its own reason.
  return web::Unexpected(web::PathError("mkdir", folder, err == EEXIST ? ENOTDIR : err));
}

web::Result<void> writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return web::Unexpected(web::PathError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Copies `source` to `target` unless `target` is there. The copy is written
// under a hidden temporary name beside it and given the target's name with
// link(), which, unlike rename(), fails rather than replace a file that
// appeared meanwhile. Returns whether the file was copied.
web::Result<bool> copyFile(const std::string& source, const std::string& target) {
  struct stat st {};
  // lstat() does not follow links, so even a dangling link counts as an entry and is kept. This
  // check spares needless copying; link() below makes the final decision.
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return web::Unexpected(web::PathError("stat", target, errno));

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return web::Unexpected(web::PathError("open", source, errno));
  // For "assets/standard/404.html" the folder is "assets/standard/" and the name "404.html".
  // Without a slash, npos + 1 wraps to 0 and the folder is empty. The temporary file must share
  // the target's folder because link() cannot cross file systems.
  std::string folder = target.substr(0, target.find_last_of('/') + 1);
  std::string name = target.substr(folder.size());
  std::random_device random;
  std::string temp;
  int out = -1;
  for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
    temp = folder + "." + name + ".seed-" + std::to_string(random());
    // O_EXCL refuses a name that is taken, so two seeds never write into the same temporary file;
    // a clash leads to another random number, any other error ends the attempts.
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return web::Unexpected(web::PathError("open", temp, err));
  }

  web::Result<bool> result = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = web::Unexpected(web::PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    if (auto written = writeAll(out, buffer, static_cast<size_t>(n), temp); !written) {
      result = web::Unexpected(written.error());
      break;
    }
  }
  // Flushed before link(), so that the final name is not given to contents still waiting to reach
  // the disk.
  if (result && ::fsync(out) != 0) result = web::Unexpected(web::PathError("sync", temp, errno));
  ::close(in);
  // Closing can report a late write error, so it counts as a failure, but an earlier error is kept
  // as the more telling one.
  if (::close(out) != 0 && result) result = web::Unexpected(web::PathError("close", temp, errno));
  // After link() the file has two names; removing the temporary one below leaves the data under
  // the target's name. The removal also runs after a failure, when it discards the partial copy.
  if (result && ::link(temp.c_str(), target.c_str()) != 0) {
    // Another seed, or an upload, made the file first: it stays.
    result = errno == EEXIST ? web::Result<bool>(false)
                             : web::Unexpected(web::PathError("link", target, errno));
  }
  ::unlink(temp.c_str());
  return result;
}

// `relative` is "" at the top, then for example "standard" and "standard/src"; it is appended to
// both roots. The target folder is made before the source is listed, so an empty source folder is
// created too.
web::Result<void> seedFolder(const std::string& from, const std::string& assets,
                             const std::string& relative, SeedReport& report) {
  const std::string source_folder = join(from, relative);
  const std::string target_folder = join(assets, relative);
  if (auto made = makeFolder(target_folder); !made) return made;
  auto names = listFolder(source_folder);
  if (!names) return web::Unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string source = join(source_folder, name);
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    // stat() follows links, so a link to a file is copied as a file and a link to a folder is
    // walked.
    if (::stat(source.c_str(), &st) != 0) {
      return web::Unexpected(web::PathError("stat", source, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto seeded = seedFolder(from, assets, entry, report); !seeded) return seeded;
    } else if (S_ISREG(st.st_mode)) {
      auto copied = copyFile(source, join(assets, entry));
      if (!copied) return web::Unexpected(copied.error());
      if (*copied) {
        report.copied.push_back(entry);
      } else {
        // Covers a file that was there at the start as well as one that appeared during the copy.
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
