/*
 * Wraps file system calls so that each ends in a complete result or an error that names the
 * operation and path. The read and write loops carry on after short transfers and interruptions. A
 * FileBeside goes from Create, through writes to its descriptor and Sync, to Replace or
 * LinkUnlessThere; its destructor then clears up whichever name is left over. Sync belongs before
 * either of the last two, so that the target's name does not reach the disk ahead of its contents.
 */
#include "base/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/random.h"

namespace web {

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", path, errno));
    }
    // After a short write of 3 bytes out of 10, the next round sends the remaining 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadFull(int fd, std::span<char> out, std::string_view path, uint64_t offset) {
  size_t got = 0;
  while (got < out.size()) {
    char* to = out.data() + got;
    const size_t want = out.size() - got;
    // The position moves on by itself, whereas pread needs `got` added to continue where a short
    // read stopped.
    const ssize_t n = offset == kAtPosition
                          ? ::read(fd, to, want)
                          : ::pread(fd, to, want, static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Unexpected(PathError("read", path, errno));
    }
  }
  return got;
}

Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Unexpected(PathError("open", folder, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Unexpected(PathError("readdir", folder, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> MakeFolder(const std::string& folder, Parents parents) {
  struct stat st {};
  if (parents == Parents::kMake) {
    // stat follows links: a link to a folder passes, while a dangling one fails here and goes on
    // to mkdir.
    if (::stat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Unexpected(PathError("mkdir", folder, ENOTDIR));
    }
    // Each call makes its parent first: "/a/b" asks for "/a", whose only slash is at 0, which ends
    // the recursion.
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (Result<void> above = MakeFolder(folder.substr(0, slash), parents); !above) return above;
    }
  }
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (parents == Parents::kMake) {
    // Another may have just made it.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // Reports mkdir's own error, as lstat may have overwritten errno. lstat does not follow links,
    // so a dangling one ends here with EEXIST.
    return Unexpected(PathError("mkdir", folder, err));
  }
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Unexpected(PathError("mkdir", folder, err == EEXIST ? ENOTDIR : err));
}

std::string FileBeside::tempPath(const std::string& target, std::string_view tag) {
  // npos + 1 wraps to 0. Staying in the target's folder keeps both names on one file system, which
  // rename and link require.
  const size_t name_at = target.find_last_of('/') + 1;  // 0 without a folder
  std::string temp;
  temp.append(target, 0, name_at).append(".").append(target, name_at);
  temp.append(".").append(tag).append("-").append(RandomHexDigits(8));
  return temp;
}

Result<std::unique_ptr<FileBeside>> FileBeside::Create(std::string target, std::string_view tag) {
  return CreateWith(std::move(target), tag, [](const std::string& temp) {
    // O_EXCL turns a name already taken into EEXIST, on which CreateWith tries another name.
    return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  });
}

FileBeside::~FileBeside() {
  ::close(fd_);
  // After LinkUnlessThere this removes just the temporary name; the file lives on under the
  // target's.
  if (!replaced_) ::unlink(temp_.c_str());
}

Result<void> FileBeside::Sync() {
  if (::fsync(fd_) != 0) return Unexpected(PathError("sync", target_, errno));
  return {};
}

Result<void> FileBeside::Replace() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return Unexpected(PathError("rename", target_, errno));
  }
  // Set as soon as the rename succeeds, so the destructor leaves the temporary name alone whatever
  // happens to the folder sync below.
  replaced_ = true;
  // Make the rename itself durable; the file is in place either way.
  const std::string folder = target_.substr(0, target_.find_last_of('/') + 1);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<bool> FileBeside::LinkUnlessThere() {
  if (::link(temp_.c_str(), target_.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return Unexpected(PathError("link", target_, errno));
}

}  // namespace web
