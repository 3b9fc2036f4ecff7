// The upload command: checks a page as the service's upload endpoint would,
// then streams it to the service as a multipart form; after a host's index
// page, asks the service for the page's /src/ resources as its visitors'
// browsers will. One call at a time; each call owns its file and connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/maintenancectl/http_client.h"
#include "maintenance/upload_rules.h"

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

  // Up to `limit` bytes from the start of the file, read without moving its position.
  [[nodiscard]] web::Result<std::string> ReadHead(size_t limit) const;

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

// True when storing `target` can change where the service takes /src/ from:
// /src/ follows the index page that a request gets, so a host's index page
// (plain or translated) moves the requests that get it to the host's own src
// folder. The standard folder's pages always take it from standard/src.
bool MovesSrcFolder(const page& target);

// How the service answered for one /src/ resource of a page.
struct SrcFetch {
  std::string target;  // the request target first sent, "/src/style.css"
  int status = 0;      // the final status, or 0 when no reply came
  std::string reason;  // the reply's reason phrase, or why no reply came
};

// Asks the service at `server` for each /src/ resource that `html` refers
// to, once each and in document order, as a browser showing the page
// `target` would: HEAD with its host as the Host header and its language, if
// any, as Accept-Language, following redirects within the host. The
// exchanges for one resource take at most 10 s together.
std::vector<SrcFetch> FetchSrcResources(const ServerUrl& server, const page& target,
                                        std::string_view html);

namespace internal {

// The request target that a redirect from `from` to `location` leads to, for
// a location on the same host ("/a", "b/", "../c"); nothing for one that
// names a scheme or another host.
std::optional<std::string> redirectTarget(std::string_view from, std::string_view location);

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
