#include "maintenance/page_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/file_ops.h"
#include "base/filepath.h"
#include "base/temp_files.h"
#include "maintenance/page_upload_internal.h"
#include "maintenance/pages.h"
#include "maintenance/upload_rules.h"
#include "web/event/blocking.h"
#include "web/message/multipart.h"
#include "web/message/sniff.h"

namespace maintenance {

namespace {

constexpr std::string_view kInvalidToken =
    "Error: invalid token. Please check that the token equals the obtained or entered token.";
constexpr std::string_view kInvalidPath =
    "Error: invalid request. Please provide the host and the pagename in the url.";
constexpr std::string_view kInvalidRequest = "Error: invalid request.";
// Why a page was not stored when a stop at once cut its upload short.
constexpr std::string_view kCutShort = "the server is stopping: the page was not stored";

// Compares every byte of the longer text, so the time taken depends on the
// lengths alone and never on where the texts first differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

void directReply(web::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// A page file being written under a hidden temporary name in its folder.
// Commit puts it in place of the page in one rename, once its contents are on
// disk; until then the old page stays whole, and a page that is never
// committed leaves no file behind. Readers thus see the old page or the new
// one, never a part of either.
class PendingPage {
 public:
  // Creates the temporary file beside the page `file_name` of `folder`.
  // The error names "open" and the page's path.
  static web::Result<std::unique_ptr<PendingPage>> Create(const std::string& folder,
                                                          const std::string& file_name) {
    auto file = web::FileBeside::Create(web::JoinFilePath({folder, file_name}), kTempTag);
    if (!file) return web::Unexpected(file.error());
    return std::make_unique<PendingPage>(std::move(*file));
  }

  // Gives the unnamed temporary file `fd` (the form's own copy of the
  // upload, made with the mode a new page gets) the temporary name beside
  // the page instead of copying it there. Null when it cannot: the file has
  // a name, is on another file system, or the sandbox forbids the move; the
  // caller then copies.
  static std::unique_ptr<PendingPage> Adopt(const std::string& folder, const std::string& file_name,
                                            int fd) {
    auto linked = web::FileBeside::CreateWith(web::JoinFilePath({folder, file_name}), kTempTag,
                                              [&](const std::string& temp_path) {
                                                // Linked by the one thread that may reach the
                                                // temporary folder.
                                                if (web::LinkUnnamedFile(fd, temp_path) != 0)
                                                  return -1;
                                                int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                                                if (own < 0) ::unlink(temp_path.c_str());
                                                return own;
                                              });
    return linked ? std::make_unique<PendingPage>(std::move(*linked)) : nullptr;
  }

  explicit PendingPage(std::unique_ptr<web::FileBeside> file) : file_(std::move(file)) {}

  int fd() const { return file_->fd(); }
  const std::string& path() const { return file_->target(); }

  // Flushes the contents to disk and renames the file over the page, unless
  // `job` was cut short first: then nothing is put in place, and the
  // temporary file goes with this object.
  [[nodiscard]] web::Result<void> Commit(web::BlockingJob& job) {
    if (job.Cancelled()) return web::Fail(std::string(kCutShort));
    if (web::Result<void> synced = file_->Sync(); !synced) return synced;
    if (!job.Commit()) return web::Fail(std::string(kCutShort));
    return file_->Replace();
  }

 private:
  // What the temporary names of pages being uploaded are marked with.
  static constexpr std::string_view kTempTag = "upload";

  std::unique_ptr<web::FileBeside> file_;
};

// Puts the uploaded `file` in place of the page `file_name` of `folder`,
// whole or not at all. A file the form kept on disk becomes the page where it
// lies on the same file system, instead of being copied.
// A stop at once cut the job short (the copy, or before the rename), which
// is one way of whichever comes first.
web::Result<void> storePage(web::MultipartFile& file, const std::string& folder,
                            const std::string& file_name, web::BlockingJob& job) {
  std::unique_ptr<PendingPage> pending;
  if (!file.in_memory()) pending = PendingPage::Adopt(folder, file_name, file.fd());
  if (!pending) {
    web::Result<std::unique_ptr<PendingPage>> created = PendingPage::Create(folder, file_name);
    if (!created) return web::Unexpected(created.error());
    pending = std::move(*created);
    web::Result<uint64_t> copied =
        file.CopyTo(pending->fd(), pending->path(), [&] { return !job.Cancelled(); });
    if (!copied) {
      if (job.Cancelled()) return web::Fail(std::string(kCutShort));
      return web::Unexpected(copied.error());
    }
  }
  return pending->Commit(job);
}

}  // namespace

namespace internal {

bool hasToken(std::string_view authorization, std::string_view token) {
  size_t start = authorization.find(kBearer);
  if (start == std::string_view::npos) return false;
  std::string_view rest = authorization.substr(start + kBearer.size());
  return constantTimeEquals(rest.substr(0, rest.find(kBearer)), token);
}

std::optional<page> pageFromPath(std::string_view path) {
  if (!path.empty()) path.remove_prefix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  page p{.host = std::string(pieces[0]), .pageName = std::string(pieces[1]), .lang = ""};
  if (pieces.size() > 2) p.lang = std::string(pieces[2]);
  return p;
}

web::Task<void> handlePageUpload(web::ResponseWriter& w, web::Request& r, const Config& config,
                                 Sniffer sniff, int64_t max_memory) {
  // What the access log says of the outcome; never the token.
  auto note = [&w](std::string_view outcome, std::string_view detail) {
    if (!w.notes_wanted()) return w.SetNote(web::ReplyKind::kUpload);
    std::string text(outcome);
    text.append(": ").append(detail);
    w.SetNote(web::ReplyKind::kUpload, text);
  };
  // Steps 1 to 3 answer from the request head alone: the body is not read,
  // so a client waiting for "100 Continue" never sends it.
  if (!hasToken(r.Header("Authorization"), config.Token)) {
    directReply(w, 401, kInvalidToken);
    note("refused", "invalid token");
    co_return;
  }
  std::optional<page> target = pageFromPath(r.path);
  if (!target) {
    directReply(w, 400, kInvalidPath);
    note("refused", "invalid path");
    co_return;
  }
  if (web::Result<void> valid = checkUploadRequest(*target, config.ErrorPageNames); !valid) {
    directReply(w, 400, std::string(kInvalidRequest) + valid.error().message);
    note("refused", valid.error().message);
    co_return;
  }

  // Declared before the page, so that the page file is closed first.
  web::Result<std::unique_ptr<web::MultipartFile>> upload =
      co_await web::FormFile(r, std::string(kUploadField), max_memory);
  if (!upload) {
    // A malformed or missing form is the client's fault; a system error
    // (the temporary folder cannot be written, or is full) is the server's.
    const int status = upload.error().code ? 500 : 400;
    web::PlainError(w, upload.error().message, status);
    note(status == 500 ? "failed" : "refused", upload.error().message);
    co_return;
  }
  web::MultipartFile& file = **upload;

  const std::string folder = web::JoinFilePath({config.AssetsFolderPath, target->host});
  if (web::Result<void> made = web::MakeFolder(folder, web::Parents::kMake); !made) {
    web::PlainError(w, made.error().message, 500);
    note("failed", made.error().message);
    co_return;
  }

  // One read of the head; a short read is judged as it is.
  std::array<char, web::kSniffLength> head{};
  web::Result<size_t> read = file.Read(head);
  if (!read) {
    web::PlainError(w, read.error().message, 500);
    note("failed", read.error().message);
    co_return;
  }
  if (*read == 0) {
    web::PlainError(w, "EOF", 500);
    note("failed", "EOF");
    co_return;
  }
  if (!LooksLikeHtml(std::string_view(head.data(), *read), sniff)) {
    web::PlainError(w, kNotHtmlText, 400);
    note("refused", "not HTML");
    co_return;
  }

  if (web::Result<void> rewound = file.Rewind(); !rewound) {
    web::PlainError(w, rewound.error().message, 500);
    note("failed", rewound.error().message);
    co_return;
  }

  // Writing the page and syncing it to disk would hold up every other
  // connection of this event loop; it runs beside the loop.
  web::Result<void> stored;
  bool cut_short = false;
  co_await web::RunBlocking([&](web::BlockingJob& job) {
    stored = storePage(file, folder, PageFileName(target->pageName, target->lang), job);
    cut_short = !stored && job.Cancelled();
  });
  if (!stored) {
    web::PlainError(w, stored.error().message, cut_short ? 503 : 500);
    note("failed", stored.error().message);
    co_return;
  }
  w.Write(kUploadDoneText);
  note("stored", target->host + "/" + PageFileName(target->pageName, target->lang));
}

}  // namespace internal

web::Task<void> handlePageUpload(web::ResponseWriter& w, web::Request& r, Config config) {
  co_await internal::handlePageUpload(w, r, config, web::DetectContentType, web::kDefaultMaxMemory);
}

}  // namespace maintenance
