#include "web/serve/serve_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "base/filepath.h"
#include "base/random.h"
#include "base/text.h"
#include "web/message/headers.h"
#include "web/message/http_date.h"
#include "web/message/http_parse.h"
#include "web/message/range.h"
#include "web/serve/mime_types.h"
#include "web/serve/serve_file_internal.h"

namespace web {

namespace {

// The error mapping of every open and status failure.
void replyFileError(ResponseWriter& w, const Error& error) {
  const int code = error.code.category() == std::generic_category() ? error.code.value() : 0;
  if (code == ENOENT || code == ENOTDIR) {
    PlainError(w, "404 page not found", 404);
  } else if (code == EACCES || code == EPERM) {
    PlainError(w, "403 Forbidden", 403);
  } else {
    PlainError(w, "500 Internal Server Error", 500);
  }
}

// Calls `reply` with the file that `opened` holds and its status; when the
// open or the status query failed, writes the error reply instead.
template <class Reply>
void withStatus(ResponseWriter& w, const Result<std::shared_ptr<File>>& opened, Reply reply) {
  if (!opened) return replyFileError(w, opened.error());
  const Result<FileInfo> info = (*opened)->Stat();
  if (!info) return replyFileError(w, info.error());
  reply(*opened, *info);
}

// A ".." segment with "/" and "\" both taken as separators: a path that
// survived URL cleaning may still climb on a system that splits at "\".
bool hasDotDotSegment(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The last segment of `path`, ignoring one trailing "/".
std::string_view lastSegment(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A relative redirect to `location` that keeps the query, without a body.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.query.empty()) location.append("?").append(r.query);
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

// Whether header `name` is present, and whether any element of its lists is
// "*", the only entity-tag condition a reply without entity tags can meet.
struct TagList {
  bool present = false;
  bool star = false;
};

TagList tagList(const Request& r, std::string_view name) {
  TagList list;
  for (const auto& [field, value] : r.headers.fields()) {
    if (!EqualsIgnoreCase(field, name)) continue;
    list.present = true;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      if (TrimBlanks(rest.substr(0, comma)) == "*") list.star = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return list;
}

// The date of header `name`; nullopt when it is absent or unparsable, and
// so to be ignored.
std::optional<int64_t> headerDate(const Request& r, std::string_view name) {
  std::string_view value = r.Header(name);
  if (value.empty()) return std::nullopt;
  return ParseHttpDate(value);
}

// The date a file is sent as modified at, and its conditions are judged
// against: its modification time in whole seconds, but never later than
// `now`, the reply's Date (RFC 7232 section 2.2.1). A file dated ahead of
// the clock is sent as modified now, so its date moves on with the clock
// and a client that kept an earlier one is sent the file again, rewritten
// or not; the file's own date would have told that client "not modified"
// until that date came, whatever the file became meanwhile. Nullopt for a
// file dated at the epoch, which has no usable date: no Last-Modified, no
// date conditions.
std::optional<int64_t> lastModifiedOf(const FileInfo& info, int64_t now) {
  if (info.mtime.tv_sec == 0) return std::nullopt;
  return std::min(static_cast<int64_t>(info.mtime.tv_sec), now);
}

// The preconditions in the order that RFC 7232 section 6 sets, with the
// date the reply gives as Last-Modified as the only validator (none when
// `last_modified` is nullopt): 0 to go on, or 304 or 412. A failed
// If-None-Match means "not modified" only to GET and HEAD; any other method
// must not be carried out on a representation the client said it does not
// expect, so it fails the precondition. If-Modified-Since binds GET and HEAD
// alone, and is ignored when its date is later than `now`: no Last-Modified
// is sent later than its reply's Date, so that date came from elsewhere,
// and a client that holds a file's date from ahead of the clock would
// otherwise be told "not modified" until then, whatever the file became.
int evaluatePreconditions(const Request& r, std::optional<int64_t> last_modified, int64_t now) {
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (TagList if_match = tagList(r, "If-Match"); if_match.present) {
    if (!if_match.star) return 412;
  } else if (auto since = headerDate(r, "If-Unmodified-Since"); since && last_modified) {
    if (*last_modified > *since) return 412;
  }
  if (TagList if_none_match = tagList(r, "If-None-Match"); if_none_match.present) {
    if (if_none_match.star) return get_or_head ? 304 : 412;
  } else if (auto since = headerDate(r, "If-Modified-Since");
             since && *since <= now && last_modified && get_or_head) {
    if (*last_modified <= *since) return 304;
  }
  return 0;
}

// Sets Last-Modified to `last_modified`. When that is `now` (a file changed
// this second, or dated ahead of the clock), the reply's Date is set here
// too, from the same reading of the clock, so that the two are equal.
// Otherwise Last-Modified is a second or more before `now`, and the Date
// that the server adds as it sends the head, read later, is later still.
void setLastModified(Headers& h, std::optional<int64_t> last_modified, int64_t now) {
  if (!last_modified) return;
  const std::string_view text = HttpDateOf(*last_modified);
  h.Set("Last-Modified", text);
  if (*last_modified == now) h.Set("Date", text);
}

// Whether a Range may be honoured under If-Range: only a date equal to the
// date sent as Last-Modified matches; an entity tag or anything unparsable
// does not.
bool ifRangeAllows(const Request& r, std::optional<int64_t> last_modified) {
  std::string_view value = r.Header("If-Range");
  if (value.empty()) return true;
  auto date = ParseHttpDate(value);
  return date && last_modified && *date == *last_modified;
}

// TypeByExtension through a one-entry cache per thread. The table never
// changes once built, and one request after another mostly asks for the
// same extension, which then costs a comparison instead of a lowered copy
// and a hash.
std::string_view typeByExtension(std::string_view ext) {
  struct Last {
    std::array<char, 16> ext;
    size_t size = 0;  // none yet: an extension has at least its dot
    std::string_view type;
  };
  thread_local Last last;
  if (ext.size() == last.size && std::memcmp(ext.data(), last.ext.data(), ext.size()) == 0) {
    return last.type;
  }
  const std::string_view type = TypeByExtension(ext);
  if (!ext.empty() && ext.size() <= last.ext.size()) {
    std::memcpy(last.ext.data(), ext.data(), ext.size());
    last.size = ext.size();
    last.type = type;
  }
  return type;
}

// The type by the extension of `name`, else sniffed from the file's first
// bytes: the type of the whole file, also when a range of it is sent.
Result<std::string_view> contentType(const std::shared_ptr<File>& file, std::string_view name,
                                     uint64_t size) {
  // The extension of the last segment, found from the end, where it is.
  if (name.ends_with('/')) name.remove_suffix(1);
  if (size_t dot = name.rfind('.');
      dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string_view type = typeByExtension(name.substr(dot));
    if (!type.empty()) return type;
  }
  const BodyPiece whole = FileRange{file, 0, size};
  return SniffContentType(std::span<const BodyPiece>(&whole, 1));
}

// Whether nothing of `w`'s reply has been written yet.
bool untouched(const ResponseWriter& w) {
  return !w.wrote_header() && w.body().empty() && w.header().fields().empty();
}

// The reply that sends the whole of a kept file has the same head while
// the file is unchanged if its Last-Modified is its own date, not the
// clock's: a date before `now`, which stays before every later now. Its key
// is the content type, which follows from the name the file is served as.
bool headKeepable(const ResponseWriter& w, const File& file, std::optional<int64_t> last_modified,
                  int64_t now) {
  return file.kept() && last_modified && *last_modified < now && untouched(w);
}

// Sends an open file as its name's content type, with conditionals and
// ranges, as of `now` (seconds since the epoch).
void sendFile(ResponseWriter& w, const Request& r, const std::shared_ptr<File>& file,
              const FileInfo& info, std::string_view name, int64_t now) {
  // Only regular files are sent. A directory under a page's name is no page
  // (and is never listed), and a device or pipe has no size to promise.
  if (!S_ISREG(info.mode)) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  const uint64_t size = info.size;
  const std::optional<int64_t> last_modified = lastModifiedOf(info, now);

  // Most requests have no field that the checks above or a range read (Range
  // or any "If-" field), which the scan of the head noted.
  const bool conditional = r.headers.HasConditionOrRange();
  switch (conditional ? evaluatePreconditions(r, last_modified, now) : 0) {
    case 304:
      setLastModified(w.header(), last_modified, now);
      w.WriteHeader(304);
      return;
    case 412:
      w.WriteHeader(412);
      return;
    default:
      break;
  }

  std::vector<ByteRange> ranges;
  // Ranges apply to GET alone; a HEAD reply describes the whole file.
  if (conditional && r.method == "GET" && r.headers.Has("Range") &&
      ifRangeAllows(r, last_modified)) {
    auto parsed = ParseRange(r.Header("Range"), size);
    if (!parsed) {
      if (FailedToOverlap(parsed.error())) {
        w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      }
      PlainError(w, parsed.error().message, 416);
      return;
    }
    ranges = std::move(*parsed);
  }

  auto type = contentType(file, name, size);
  if (!type) {
    replyFileError(w, type.error());
    return;
  }
  const bool keepable = ranges.empty() && headKeepable(w, *file, last_modified, now);
  if (keepable && SendWithKeptHead(w, file, size, *type)) return;
  Headers& h = w.header();
  setLastModified(h, last_modified, now);
  h.Set("Accept-Ranges", "bytes");

  // The reply's Content-Length is the body's size, which Finish sets.
  if (ranges.empty()) {
    h.Set("Content-Type", *type);
    w.WriteHeader(200);
    w.WriteFile(file, 0, size);
    if (keepable) KeepHead(w, *file, size, *type);
    return;
  }
  if (ranges.size() == 1) {
    h.Set("Content-Type", *type);
    h.Set("Content-Range", ranges[0].ContentRange(size));
    w.WriteHeader(206);
    w.WriteFile(file, ranges[0].start, ranges[0].length);
    return;
  }
  const std::string boundary = RandomHexDigits(16);
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.WriteHeader(206);
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string part_head = i == 0 ? "--" : "\r\n--";
    part_head.append(boundary)
        .append("\r\nContent-Type: ")
        .append(*type)
        .append("\r\nContent-Range: ")
        .append(ranges[i].ContentRange(size))
        .append("\r\n\r\n");
    w.Write(part_head);
    w.WriteFile(file, ranges[i].start, ranges[i].length);
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

}  // namespace

bool SendWithKeptHead(ResponseWriter& w, const std::shared_ptr<File>& file, uint64_t size,
                      std::string_view key) {
  const File::Derived& kept = file->derived();
  if (!file->kept() || !kept.text || kept.key != key || !untouched(w)) return false;
  w.UseReadyHead(kept.text);
  w.WriteFile(file, 0, size);
  return true;
}

void KeepHead(ResponseWriter& w, const File& file, uint64_t size, std::string_view key) {
  if (!file.kept()) return;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size);
  (void)ec;
  w.header().Set("Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
  auto head = std::make_shared<std::string>(HeadLinesSize(w), '\0');
  if (WriteHeadLines(w, head->data())) return;
  file.derived() = File::Derived{std::string(key), std::move(head)};
}

Result<std::shared_ptr<File>> Dir::Open(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return Unexpected(Error{"open: invalid character in file path",
                            std::make_error_code(std::errc::invalid_argument)});
  }
  return File::Open(PathOf(name));
}

std::string Dir::PathOf(std::string_view name) const {
  // Cleaning the name as a rooted path first keeps it inside the root.
  std::string rooted = name.starts_with('/') ? "" : "/";
  rooted.append(name);
  return JoinFilePath(
      {root_.empty() ? std::string_view(".") : std::string_view(root_), CleanFilePath(rooted)});
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  ServeFile(w, r, path, nullptr);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path,
               std::shared_ptr<File> opened) {
  internal::ServeFileAt(w, r, path, std::move(opened), static_cast<int64_t>(std::time(nullptr)));
}

namespace internal {

void ServeFileAt(ResponseWriter& w, const Request& r, const std::string& path,
                 std::shared_ptr<File> opened, int64_t now) {
  if (hasDotDotSegment(r.path)) {
    PlainError(w, "invalid URL path", 400);
    return;
  }
  if (r.path.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  withStatus(w, opened ? Result<std::shared_ptr<File>>(std::move(opened)) : File::Open(path),
             [&](const std::shared_ptr<File>& file, const FileInfo& info) {
               sendFile(w, r, file, info, path, now);
             });
}

}  // namespace internal

void ServeStatic(ResponseWriter& w, const Request& r, std::string_view prefix, FileSystem& fs) {
  // The prefix must lead both the decoded and the escaped path, so that an
  // escaped spelling of it ("/%73rc/") does not reach the files.
  if (!r.path.starts_with(prefix) ||
      (!r.raw_path.empty() && r.raw_path != r.path && !r.raw_path.starts_with(prefix))) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  // The name is the rest of the path from the prefix's last slash, when
  // that is clean already (the router cleans every path it passes on).
  std::string cleaned;
  std::string_view name = std::string_view(r.path).substr(prefix.size() - 1);
  if (!prefix.ends_with('/') || !IsCleanFilePath(name)) {
    cleaned = StaticFileName(r.path, prefix);
    name = cleaned;
  }

  if (r.path.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  withStatus(w, fs.Open(name), [&](const std::shared_ptr<File>& file, const FileInfo& info) {
    const bool slash = r.path.ends_with('/');
    if (info.is_dir && !slash) {
      localRedirect(w, r, EscapePath(lastSegment(r.path)) + "/");
      return;
    }
    if (!info.is_dir && slash) {
      localRedirect(w, r, "../" + EscapePath(lastSegment(r.path)));
      return;
    }
    const auto now = static_cast<int64_t>(std::time(nullptr));
    if (!info.is_dir) {
      sendFile(w, r, file, info, name, now);
      return;
    }
    // A directory is never listed: its index page is sent, or nothing.
    const std::string index_name = IndexPageOf(name);
    withStatus(w, fs.Open(index_name),
               [&](const std::shared_ptr<File>& index, const FileInfo& index_info) {
                 sendFile(w, r, index, index_info, index_name, now);
               });
  });
}

std::string StaticFileName(std::string_view path, std::string_view prefix) {
  std::string rooted = "/";
  rooted.append(path.substr(prefix.size()));
  return CleanFilePath(rooted);
}

std::string IndexPageOf(std::string_view folder) {
  std::string index(folder);
  if (index.ends_with('/')) index.pop_back();
  index += "/index.html";
  return index;
}

}  // namespace web
