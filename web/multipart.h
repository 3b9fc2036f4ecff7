// Form parsing for uploads: multipart/form-data bodies (RFC 7578, framed as
// RFC 2046 says), the media types that announce them and the URL query that
// travels with them. A body is read as a stream under a memory budget: file
// contents that fit in what is left of the budget stay in memory, larger ones
// go to an unnamed temporary file that vanishes when its MultipartFile is
// destroyed, whatever happens to the request. Parsing functions are pure or
// touch only their own request; a form and its files belong to one request
// and are used by one coroutine at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"
#include "web/result.h"
#include "web/task.h"

namespace web {

// The memory budget of a form: 32 MiB.
inline constexpr int64_t kDefaultMaxMemory = int64_t{32} << 20;
// What non-file fields may hold in memory on top of the budget: 10 MiB.
inline constexpr int64_t kMaxValueBytesBeyondBudget = int64_t{10} << 20;
// The most parts a form may have.
inline constexpr int kMaxFormParts = 1000;

// Field names to their values, in the order they were sent.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct MediaType {
  std::string type;                                        // "multipart/form-data", lower-cased
  std::map<std::string, std::string, std::less<>> params;  // names lower-cased, values unquoted
};

// Parses a Content-Type or Content-Disposition value: "type/subtype" or a bare
// "type" (case-insensitive), then ";"-separated parameters whose values are
// tokens or quoted strings. Fails with a "mime: ..." message.
[[nodiscard]] Result<MediaType> ParseMediaType(std::string_view value);

// Parses a URL query ("a=1&b=x+y"). Fails with "invalid semicolon separator
// in query" when a pair holds ";", or with "invalid URL escape \"%zz\"".
[[nodiscard]] Result<FormValues> ParseQuery(std::string_view query);

// The folder where files too large for the memory budget are kept: TMPDIR
// as it is set, else /tmp. A TMPDIR that names no folder is not replaced,
// so that a misconfiguration shows as an error instead of moving uploads.
std::string TempFolder();

// One file of a form, read from its first byte on. Its storage is released
// (a temporary file removed) when the object is destroyed.
class MultipartFile {
 public:
  // A file whose contents are held in memory.
  MultipartFile(std::string filename, std::string contents);
  // A file whose `size` bytes are in the open file `fd`, which this object
  // takes over and closes.
  MultipartFile(std::string filename, int fd, uint64_t size);
  ~MultipartFile();
  MultipartFile(const MultipartFile&) = delete;
  MultipartFile& operator=(const MultipartFile&) = delete;

  // The file name the client gave.
  const std::string& filename() const { return filename_; }
  uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // The unnamed temporary file that holds the contents (from offset 0, no
  // more), or -1 for a file in memory. It stays owned by this object. Its
  // mode is the one a new file gets (0666 less the umask), so that it can be
  // linked into place as it is.
  int fd() const { return fd_; }

  // Reads up to buffer.size() bytes from the current position and moves past
  // them. Returns how many were read, 0 at the end, or the read error.
  [[nodiscard]] Result<size_t> Read(std::span<char> buffer);
  // Moves back to the first byte.
  [[nodiscard]] Result<void> Rewind();
  // Writes everything from the current position to the end into `fd`, which
  // the caller owns; `path` names it in errors ("write <path>: <reason>").
  // Returns the number of bytes written.
  [[nodiscard]] Result<uint64_t> CopyTo(int fd, std::string_view path);

 private:
  std::string filename_;
  std::string contents_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};

struct MultipartForm {
  FormValues query;  // the URL query, parsed together with the form
  FormValues value;  // the fields that carry no file name
  std::map<std::string, std::vector<std::unique_ptr<MultipartFile>>, std::less<>> file;

  // The first file sent in field `name`, or null. The form keeps ownership.
  MultipartFile* First(std::string_view name) const;
};

// Parses the URL query and then reads the whole multipart/form-data body of
// `r`. A part with a non-empty file name is a file, any other named part a
// value. Fails with the query parser's message; "request Content-Type isn't
// multipart/form-data"; "no multipart boundary param in Content-Type";
// "multipart: message too large" for more than kMaxFormParts parts or values
// beyond max_memory + kMaxValueBytesBeyondBudget; "multipart: NextPart: ..."
// for a malformed body ("multipart: NextPart: EOF" when it ends too soon);
// or the body reader's own error. Fails before reading the body when the
// query or the Content-Type is at fault. Only a failure to make or write the
// temporary file ("open <folder>: ...", "write <file name>: ...") carries a
// system error code: the one failure that is not the request's.
Task<Result<std::unique_ptr<MultipartForm>>> ParseMultipartForm(Request& r, int64_t max_memory);

// Parses the form of `r` as ParseMultipartForm does and hands over the first
// file of field `name`; the rest of the form is released at once. Fails with
// the parser's message, or "http: no such file". The body can be read once,
// so a request has one call.
Task<Result<std::unique_ptr<MultipartFile>>> FormFile(Request& r, std::string name,
                                                      int64_t max_memory);

}  // namespace web
