#include "web/server/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <span>
#include <vector>

#include "base/temp_files.h"
#include "web/message/multipart_file.h"
#include "web/serve/mime_types.h"
#include "web/server/sandbox_internal.h"

// Rights of Landlock ABI versions newer than the kernel headers of the
// build may know; their values are fixed by the kernel's interface.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif

namespace web {

namespace {

// The ruleset's attributes as far as ABI 4, which added the network
// rights; older kernels are given the first field alone.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};

constexpr uint64_t kFsAbi1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// Every file-system right that ABI `abi` knows: all are refused unless a
// rule grants them.
uint64_t handledFs(int abi) {
  uint64_t rights = abi >= 1 ? kFsAbi1 : 0;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// "a", "a or b", "a, b or c".
std::string listOf(const std::vector<std::string_view>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
    text += items[i];
  }
  return text;
}

void writeLine(int fd, std::string line) {
  line += '\n';
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

// The highest Landlock ABI the kernel offers, or 0 with errno set: ENOSYS
// when it has no Landlock, EOPNOTSUPP when Landlock is turned off at boot,
// EPERM when a system-call filter refuses it.
int kernelAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Whether `folder` can hold a file without a name, as the form's temporary
// files are made where the file system allows.
bool makesUnnamedFiles(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Grants `rights` beneath the folder open as `folder`.
Result<void> allow(int ruleset, int folder, uint64_t rights, std::string_view name) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = folder;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Fail("sandbox: add the rule for " + std::string(name) + ": " + SystemReason(errno));
  }
  return {};
}

#ifdef MAINTENANCE_SANITIZED
// A build with sanitizers is for tests, never for service. Their runtime
// reads the process's own entries in /proc (the leak check at exit lists
// its threads and memory) and writes each report to a file of its own when
// the options name a log_path (the thread sanitizer's runs do); both are
// allowed, so that a confined server still checks and reports.
Result<void> allowSanitizerFiles(int ruleset, uint64_t handled) {
  const uint64_t read = (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR) & handled;
  if (Descriptor proc(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC)); proc.get() >= 0) {
    if (auto allowed = allow(ruleset, proc.get(), read, "/proc/self"); !allowed) return allowed;
  }
  const uint64_t write = (LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE) & handled;
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    std::string_view rest = options ? options : "";
    size_t at = rest.find("log_path=");
    if (at == std::string_view::npos) continue;
    rest.remove_prefix(at + 9);
    const std::string path(rest.substr(0, rest.find_first_of(": ")));
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    Descriptor open(
        ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (open.get() < 0) continue;
    if (auto allowed = allow(ruleset, open.get(), write, folder); !allowed) return allowed;
  }
  return {};
}
#endif

// Rights granted beneath one folder, open as `folder` (-1: no rule).
struct Grant {
  int folder;
  uint64_t rights;
  std::string_view name;
};

// Restricts the calling thread, and the threads it starts afterwards, to
// `grants` out of the rights `plan` handles.
Result<void> restrictThread(const internal::SandboxPlan& plan, int abi,
                            std::span<const Grant> grants) {
  RulesetAttr attr{plan.handled_fs, plan.handled_net};
  const size_t attr_size = abi >= 4 ? sizeof attr : sizeof attr.handled_access_fs;
  Descriptor ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0)));
  if (ruleset.get() < 0) return Fail("sandbox: create the ruleset: " + SystemReason(errno));
  for (const Grant& grant : grants) {
    if (grant.folder < 0 || grant.rights == 0) continue;
    if (auto allowed = allow(ruleset.get(), grant.folder, grant.rights, grant.name); !allowed) {
      return allowed;
    }
  }
#ifdef MAINTENANCE_SANITIZED
  if (auto allowed = allowSanitizerFiles(ruleset.get(), plan.handled_fs); !allowed) return allowed;
#endif
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return Fail("sandbox: restrict: " + SystemReason(errno));
  }
  return {};
}

}  // namespace

namespace internal {

SandboxPlan PlanSandbox(int abi, std::string_view reason, bool update_mode,
                        bool unnamed_temp_files) {
  SandboxPlan plan;
  plan.handled_fs = handledFs(abi);
  if (abi >= 4) plan.handled_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;

  plan.assets_fs = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  if (update_mode) {
    // New pages are written under a temporary name, renamed over the old
    // ones, and removed when an upload fails; host folders are made. A
    // large upload is moved in from the temporary folder, which both
    // folders must allow to the thread that links it.
    plan.assets_fs |= LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_REFER;
    // For the temporary files' thread alone. A file without a name is
    // opened, never made in the folder (which would need MAKE_REG), so the
    // temporary folder gains no new names, and an upload that strays into
    // it through a link is refused. It is opened for reading too, so the
    // folder's files can be read. Where files must be named, they are also
    // made and removed.
    plan.temp_fs =
        LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REFER;
    if (!unnamed_temp_files) {
      plan.temp_fs |= LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE;
    }
  }
  plan.assets_fs &= plan.handled_fs;
  plan.temp_fs &= plan.handled_fs;

  std::vector<std::string_view> missing;
  if (abi < 1) missing.push_back("file access");
  if (abi >= 1 && abi < 3) missing.push_back("file truncation");
  if (abi < 4) missing.push_back("TCP binds and connects");
  if (abi >= 1 && abi < 5) missing.push_back("device ioctls");
  if (!missing.empty()) {
    plan.notice = "sandbox: this kernel cannot restrict " + listOf(missing) + " (";
    plan.notice +=
        abi < 1 ? "no Landlock: " + std::string(reason) : "Landlock ABI " + std::to_string(abi);
    plan.notice += "); continuing without that";
  }
  return plan;
}

namespace {

// The setting of kSandboxVariable; empty when unset.
std::string_view SandboxSetting() {
  const char* setting = std::getenv(std::string(kSandboxVariable).c_str());
  return setting ? setting : "";
}

}  // namespace

Result<void> EnterSandbox(const SandboxOptions& options, int max_abi, int notice_fd) {
  if (auto checked = CheckSandboxSetting(); !checked) return checked;
  const std::string_view value = SandboxSetting();

  // What is read from outside the assets folder is read now, while it can be.
  ::tzset();
  (void)TypeByExtension(".html");

  // The process never runs another program; with this set, nothing it
  // might run could gain privileges, and Landlock may be entered unprivileged.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail("sandbox: no_new_privs: " + SystemReason(errno));
  }
  if (value == "off") {
    writeLine(notice_fd, "sandbox: turned off by " + std::string(kSandboxVariable) +
                             "=off; links leading out of the assets folder are followed");
    return {};
  }

  int abi = kernelAbi();
  const int why = errno;
  abi = std::min(abi, max_abi);
  const std::string temp = TempFolder();
  const SandboxPlan plan = PlanSandbox(abi, abi == 0 ? SystemReason(why) : "", options.update_mode,
                                       options.update_mode && makesUnnamedFiles(temp));
  if (!plan.notice.empty()) writeLine(notice_fd, plan.notice);
  if (abi == 0) return {};

  // Rules hold the folders as they are now: a folder later put in place of
  // one of them (by a rename) is outside the sandbox. An assets folder gone
  // already gets no rule; the server answers as it does for a folder gone
  // later, and nothing is readable.
  const std::string assets = options.assets_folder.empty() ? "." : options.assets_folder;
  Descriptor assets_folder(::open(assets.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // /proc/self is the process's own folder, whichever thread opens it.
  Descriptor own_proc(options.read_own_proc ? ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                            : -1);
  const uint64_t proc_read =
      (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR) & plan.handled_fs;
  const Grant serving[] = {{assets_folder.get(), plan.assets_fs, assets},
                           {own_proc.get(), proc_read, "/proc/self"}};
  if (plan.temp_fs != 0) {
    // Only the temporary files' thread, started now and so outside the
    // domain this thread enters next, may reach the temporary folder: it
    // opens the uploads' temporary files and links them into the assets
    // folder. Every other thread reads and writes such a file through its
    // descriptor, which the kernel does not check again, so none follows a
    // link into the temporary folder. A temporary folder that is missing
    // gets no rule; the uploads that need it fail with their own error.
    Descriptor temp_folder(::open(temp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const Grant temp_files[] = {serving[0], {temp_folder.get(), plan.temp_fs, temp}};
    if (auto started =
            internal::StartTempFilesThread([&] { return restrictThread(plan, abi, temp_files); });
        !started) {
      return started;
    }
  }
  return restrictThread(plan, abi, serving);
}

}  // namespace internal

Result<void> CheckSandboxSetting() {
  const std::string_view value = internal::SandboxSetting();
  if (value != "" && value != "on" && value != "off") {
    return Fail(std::string(kSandboxVariable) + " must be \"on\" or \"off\", not \"" +
                std::string(value) + "\"");
  }
  return {};
}

Result<void> EnterSandbox(const SandboxOptions& options) {
  return internal::EnterSandbox(options, std::numeric_limits<int>::max(), STDERR_FILENO);
}

}  // namespace web
