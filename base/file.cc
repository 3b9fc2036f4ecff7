#include "base/file.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors a thread keeps for reuse, unless the process may open few. More
// are not kept: paths past this many are opened afresh, as a
// host-per-request load of thousands of hosts would only churn them.
constexpr size_t kReusable = 128;
// A descriptor unused this long is closed at the next sweep, so that the
// files of a page that was replaced or deleted are soon let go.
constexpr auto kReuseIdle = std::chrono::seconds(5);
// The contents of a kept file up to this size are kept with it, up to
// kKeptBytes per thread: a small page is then sent without reading it.
constexpr size_t kKeptContentsSize = 16 * 1024;
constexpr size_t kKeptBytes = 512 * 1024;
// Contents are kept only of a file whose last change is this much older
// than the read that takes them. The kernel stamps changes with a coarse
// clock, so a file changed twice within one tick keeps its change time;
// once it has settled, every later change gives it a newer one, which the
// status query of each Open sees.
constexpr time_t kSettledSeconds = 2;

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct Reusable {
  std::shared_ptr<const Descriptor> descriptor;
  struct stat status;  // of the descriptor, when it was opened
  Clock::time_point used;
  // The handle that holds the whole file as it was when `status` was
  // taken, once it has settled: made by the first Open that took the
  // contents and returned by every Open after it.
  std::shared_ptr<File> file;

  // Whether `now`, a status of the path, names the file the descriptor is
  // open on, with the same owner and permissions. The inode's number cannot
  // be given to another file while the descriptor holds it open.
  bool Matches(const struct stat& now) const {
    return now.st_dev == status.st_dev && now.st_ino == status.st_ino &&
           now.st_mode == status.st_mode && now.st_uid == status.st_uid &&
           now.st_gid == status.st_gid && sameTime(now.st_ctim, status.st_ctim);
  }
};

class ReuseCache {
  using Entries = std::unordered_map<std::string, Reusable>;

 public:
  // The entry kept for `path` if the path still names its file, with the
  // path's current status in `st`.
  Reusable* Find(const std::string& path, struct stat& st) {
    if (entries_.empty()) return nullptr;
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    if (::stat(path.c_str(), &st) != 0 || !it->second.Matches(st)) {
      forget(it);
      return nullptr;
    }
    it->second.used = Clock::now();
    return &it->second;
  }

  // Keeps the descriptor of `path`. Its contents are taken at its first
  // reuse, not now: under a load spread over more files than are kept, a
  // file is seldom opened twice while kept.
  void Keep(const std::string& path, std::shared_ptr<const Descriptor> descriptor,
            const struct stat& st) {
    if (limit_ == 0) return;
    while (entries_.size() >= limit_) forget(entries_.begin());
    if (auto it = entries_.find(path); it != entries_.end()) forget(it);
    entries_.try_emplace(path, Reusable{std::move(descriptor), st, Clock::now(), nullptr});
  }

  // The whole file of `entry`, read into memory when it is small, has
  // settled, and this thread's budget allows; else null.
  std::shared_ptr<const std::string> TakeContents(const Reusable& entry) {
    const struct stat& st = entry.status;
    const auto size = static_cast<size_t>(st.st_size);
    if (size > kKeptContentsSize || kept_bytes_ + size > kKeptBytes) return nullptr;
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec - st.st_ctim.tv_sec < kSettledSeconds) return nullptr;
    auto contents = std::make_shared<std::string>(size, '\0');
    ssize_t n;
    do {
      n = ::pread(entry.descriptor->fd, contents->data(), size, 0);
    } while (n < 0 && errno == EINTR);
    // A file that shrank or cannot be read since its status was taken is
    // read from its descriptor by each request, which then reports it.
    if (n < 0 || static_cast<size_t>(n) != size) return nullptr;
    kept_bytes_ += size;
    return contents;
  }

  void Clear() {
    entries_.clear();
    kept_bytes_ = 0;
  }

  bool empty() const { return entries_.empty(); }

  void Limit(size_t count) {
    limit_ = count;
    while (entries_.size() > limit_) forget(entries_.begin());
  }

  // Closes descriptors unused for kReuseIdle; the loops' housekeeping
  // calls it every few seconds while they keep any.
  void Sweep(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.used > kReuseIdle) {
        it = forget(it);
      } else {
        ++it;
      }
    }
  }

 private:
  Entries::iterator forget(Entries::iterator it) {
    if (it->second.file) kept_bytes_ -= static_cast<size_t>(it->second.status.st_size);
    return entries_.erase(it);
  }

  Entries entries_;
  size_t limit_ = kReusable;
  size_t kept_bytes_ = 0;
};

ReuseCache& reuseCache() {
  thread_local ReuseCache cache;
  return cache;
}

// Whether files of device `dev` (with `fd` open on one of them) may be
// reused: only on local file systems, where a status query of a path sees
// what an open of it would. A network file system may answer a status query
// from its attribute cache, where an open checks with the server, so there
// a page replaced by another machine would go unseen for a while. The
// answer is kept per device.
bool reusableFileSystem(dev_t dev, int fd) {
  thread_local std::vector<std::pair<dev_t, bool>> known;
  for (const auto& [device, local] : known) {
    if (device == dev) return local;
  }
  struct statfs fs;
  bool local = false;
  if (::fstatfs(fd, &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // XFS
      case 0x9123683E:  // Btrfs
      case 0x01021994:  // tmpfs
      case 0x794C7630:  // overlayfs
      case 0xF2F52010:  // F2FS
      case 0x2FC12FC1:  // ZFS
        local = true;
        break;
      default:
        break;
    }
  }
  known.emplace_back(dev, local);
  return local;
}

int openReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The error an open that failed with `err` reports. A refusal the file's
// permissions do not explain comes from a security module, above all the
// server's own sandbox, which refuses whatever lies outside the assets
// folder (the target of a link leading out of it, say). To this process
// such a file is not there, and it is reported as missing, so that it is
// answered and passed over as a missing file is; a refusal by the
// permissions stays one. The check asks the permissions alone: the sandbox
// governs opening, not asking.
int openError(const std::string& path, int err) {
  if (err == EACCES && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) return ENOENT;
  return err;
}

}  // namespace

Descriptor::~Descriptor() { ::close(fd); }

Result<std::shared_ptr<File>> File::Open(const std::string& path) {
  ReuseCache& cache = reuseCache();
  struct stat st;
  if (Reusable* kept = cache.Find(path, st)) {
    // A kept file is unchanged since its contents were taken, and so is its
    // status: its one handle serves every request.
    if (kept->file) return kept->file;
    auto file = std::make_shared<File>(kept->descriptor, path);
    file->setInfo(st);
    // The contents are taken at the first reuse (see Keep).
    file->contents_ = cache.TakeContents(*kept);
    if (file->contents_) kept->file = file;
    return file;
  }

  int fd = openReadOnly(path);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Descriptors kept for reuse must never be why a file cannot be opened.
    cache.Clear();
    fd = openReadOnly(path);
  }
  if (fd < 0) return Unexpected(PathError("open", path, openError(path, errno)));
  auto descriptor = std::make_shared<const Descriptor>(fd);
  auto file = std::make_shared<File>(descriptor, path);
  // Directories, FIFOs and devices are not kept; a failed status query is
  // left for Stat to report.
  if (::fstat(fd, &st) == 0) {
    file->setInfo(st);
    if (S_ISREG(st.st_mode) && reusableFileSystem(st.st_dev, fd)) {
      cache.Keep(path, std::move(descriptor), st);
    }
  }
  return file;
}

void DropReusableFiles() { reuseCache().Clear(); }

void SweepReusableFiles() { reuseCache().Sweep(Clock::now()); }

bool HasReusableFiles() { return !reuseCache().empty(); }

void LimitReusableFiles(size_t count) { reuseCache().Limit(count); }

void File::setInfo(const struct stat& st) const {
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode;
  info.mtime = st.st_mtim;
  info.is_dir = S_ISDIR(st.st_mode);
  info_ = info;
}

Result<FileInfo> File::Stat() const {
  if (info_) return *info_;
  struct stat st;
  if (::fstat(fd(), &st) != 0) return Unexpected(PathError("stat", path_, errno));
  setInfo(st);
  return *info_;
}

}  // namespace web
