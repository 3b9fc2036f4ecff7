// File replies: one file sent with "Last-Modified", conditional requests
// (RFC 7232, with the modification time, never later than the reply's
// Date, as the only validator) and byte ranges (RFC 7233); and the static
// file server over a file system. Thread-safe, and keeps nothing between
// requests itself: files are opened with File::Open, whose kept descriptors
// and small contents are checked against the path on every open (base/file.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"
#include "web/message/request.h"
#include "web/message/response_writer.h"

namespace web {

// Anything that opens files by a slash-separated name beginning with "/"
// ("/", "/style.css", "/img/logo.png"). The caller owns the returned handle.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The open file or directory, or an error whose code says why (ENOENT,
  // EACCES, ...), which the file server maps to 404, 403 or 500.
  [[nodiscard]] virtual Result<std::shared_ptr<File>> Open(std::string_view name) = 0;
};

// A file system rooted at a folder on disk. Refuses a name holding a NUL byte.
class Dir final : public FileSystem {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  [[nodiscard]] Result<std::shared_ptr<File>> Open(std::string_view name) override;
  // The path on disk that Open(name) opens: the name cleaned as a rooted
  // path, so that it stays inside the root, then joined to it.
  std::string PathOf(std::string_view name) const;

 private:
  std::string root_;
};

// The file reply for the file at `path`: rejects ".." in the request path,
// redirects ".../index.html" to "./", maps open failures to 404/403/500, and
// otherwise sends the file with its content type, conditionals and ranges.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);
// The same reply for a caller that has already opened `path` as `file`; a
// null `file` means it is opened here.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path,
               std::shared_ptr<File> file);

// A reply that sends the whole of a file the thread keeps (File::kept)
// with fields that follow from nothing but the file and `key` (a short
// text that the caller makes from what else went into the fields, such as
// a content type) has the same head every time, but for its Date, as long
// as the file is unchanged. SendWithKeptHead makes `w`, a reply with
// nothing in it yet, such a reply from the head kept with `file` under
// `key`, and tells whether there was one; KeepHead keeps the head of `w`,
// whose status and fields were just set to send the whole of `file`, under
// `key`: as Finish will complete it, with its Content-Length. A head that
// holds a Date of its own is not kept.
bool SendWithKeptHead(ResponseWriter& w, const std::shared_ptr<File>& file, uint64_t size,
                      std::string_view key);
void KeepHead(ResponseWriter& w, const File& file, uint64_t size, std::string_view key);

// The static file server behind prefix stripping of `prefix` ("/src/"):
// strips it from the decoded and the escaped path (404 when it cannot),
// opens the rest through `fs`, redirects to the canonical slash form, sends a
// directory's index.html and never lists a directory.
void ServeStatic(ResponseWriter& w, const Request& r, std::string_view prefix, FileSystem& fs);

// The name that ServeStatic opens in its file system for a request path
// that begins with `prefix`: the rest of the path, rooted and cleaned
// ("/src/img/../a.css" with "/src/" gives "/a.css").
std::string StaticFileName(std::string_view path, std::string_view prefix);

// The page a directory is served as: "<folder>/index.html", one trailing
// slash of `folder` dropped.
std::string IndexPageOf(std::string_view folder);

}  // namespace web
