// The upload command: checks a page as the service's upload endpoint would,
// then streams it to the service as a multipart form. One call at a time;
// each call owns its file and connection.
#pragma once

#include <string>
#include <string_view>

#include "cmd/maintenancectl/http_client.h"
#include "maintenance/upload_rules.h"
#include "web/result.h"

namespace maintenance::ctl {

// A page file opened for sending, positioned at its start. Closes it when it goes.
class PageFile {
 public:
  // Opens `path`, which must be a non-empty regular file whose first 512
  // bytes sniff as HTML. Fails with "<path>: <reason>", the reason being the
  // system's or the service's own refusal text.
  [[nodiscard]] static web::Result<PageFile> Open(const std::string& path);

  PageFile(PageFile&& other) noexcept;
  PageFile& operator=(PageFile&&) = delete;
  PageFile(const PageFile&) = delete;
  ~PageFile();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  PageFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The bearer token: the first line of `token_file`, or of standard input when
// it is "" (asked for without echo when standard input is a terminal). Fails
// when there is none or it could not travel in a header; the token itself is
// never part of a message.
[[nodiscard]] web::Result<std::string> ReadToken(const std::string& token_file);

// Sends `file` as the page `target` to the service at `server` and gives the
// service's final reply, whatever its status. Fails when no reply comes.
[[nodiscard]] web::Result<HttpReply> SendPage(const ServerUrl& server, const page& target,
                                              const std::string& token, PageFile& file);

namespace internal {

// The token in `text`, the content read from `source` (named in messages):
// its first line without the line ending.
[[nodiscard]] web::Result<std::string> tokenFromText(std::string_view text,
                                                     std::string_view source);

// The request line and headers of an upload whose body is `content_length`
// bytes long, ending with the blank line.
std::string uploadHead(const ServerUrl& server, const page& target, std::string_view token,
                       std::string_view boundary, uint64_t content_length);

}  // namespace internal
}  // namespace maintenance::ctl
