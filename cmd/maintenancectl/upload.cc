/*
 * Streams an HTML file to the service as a multipart POST, and asks with HEAD requests how a
 * page's /src/ resources are answered. A PageFile is checked when it opens and left at offset 0,
 * because SendPage reads on from the descriptor's position and announces the size taken at
 * opening. ReadToken takes the secret from a file or standard input; both ways end in
 * tokenFromText, which refuses bytes that would break the header that uploadHead writes.
 * FetchSrcResources opens a new connection for each request and lets redirectTarget decide whether
 * a redirect can be followed on the same host.
 */
#include "cmd/maintenancectl/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/file_ops.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/maintenancectl/html_refs.h"
#include "maintenance/pages.h"
#include "maintenance/version.h"
#include "web/message/sniff.h"
#include "web/serve/router.h"

namespace maintenance::ctl {
namespace {

using namespace std::chrono_literals;

// The longest token accepted, in bytes. The readers take at least two bytes more: room for a CR LF
// after a token of full length, and enough for tokenFromText to see that a longer one is too long
// instead of getting it cut to fit.
constexpr size_t kMaxToken = 4096;
// How long to wait for "100 Continue" before sending the body anyway; a
// refusal (wrong token, bad target) comes well within it.
constexpr auto kContinueWait = 1s;
// Limits on each step of an upload: one write, or the final reply.
constexpr auto kStepTimeout = 60s;
// The limit on asking for one /src/ resource, connecting and redirects
// included, and how many redirects a browser-like fetch follows.
constexpr auto kFetchTimeout = 10s;
constexpr int kMaxRedirects = 5;

// A boundary that no page will hold by chance: 32 random hexadecimal digits.
std::string makeBoundary() { return "maintenancectl-" + web::RandomHexDigits(16); }

// `path` and why a step failed with `error`, as the tool says it: "page.html: <reason>".
std::string failedAt(const std::string& path, const web::Error& error) {
  return path + ": " + web::SystemReason(error.code.value());
}

// The first line of standard input, read one byte at a time so that nothing
// after it is taken; without echo when a person types it.
web::Result<std::string> readStdinLine() {
  termios saved{};
  // The settings must be readable to be restored later; when they are not, input is read as from a
  // pipe, with no prompt and the echo untouched.
  bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    // The prompt goes to standard error, which keeps it out of redirected output; failing to show
    // it does not stop the reading.
    constexpr std::string_view kPrompt = "Token: ";
    [[maybe_unused]] ssize_t n = ::write(2, kPrompt.data(), kPrompt.size());
  }
  std::string line;
  int err = 0;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // End of input ends the line too, so a token without a newline is taken. No input at all gives
    // "", which tokenFromText refuses.
    if (n <= 0) break;
    line += c;
    // Without a line feed the loop stops at 4099 bytes, which is over the limit even if the last
    // one is a carriage return.
    if (c == '\n' || line.size() > kMaxToken + 2) break;
  }
  // Reached after a read error as well, since the loop records `err` instead of returning;
  // otherwise the terminal would stay without echo.
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    // The newline that the person typed was not echoed, so the cursor is moved on here.
    [[maybe_unused]] ssize_t n = ::write(2, "\n", 1);
  }
  if (err != 0) return web::Fail("standard input: " + web::SystemReason(err));
  return line;
}

std::string userAgent() { return "User-Agent: maintenancectl/" + std::string(Version) + "\r\n"; }

// One HEAD request for `request_target`, as a visitor of `target`'s page
// sends it; the final reply, if it comes before `deadline`.
web::Result<HttpReply> headAsVisitor(const ServerUrl& server, const page& target,
                                     const std::string& request_target,
                                     Clock::time_point deadline) {
  auto connection = HttpConnection::Open(server, deadline);
  if (!connection) return web::Unexpected(connection.error());
  std::string head = "HEAD " + request_target + " HTTP/1.1\r\nHost: " + target.host + "\r\n";
  head += userAgent();
  if (!target.lang.empty()) head += "Accept-Language: " + target.lang + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (auto sent = connection->Write(head, deadline); !sent) return web::Unexpected(sent.error());
  for (;;) {
    auto reply = connection->ReadReply(deadline, true);
    if (!reply || reply->status >= 200) return reply;
  }
}

// The statuses whose Location is followed. Others, such as 304, count as the final answer.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first header of that name, in any letter case, or an empty view, which redirectTarget takes
// as nothing to follow. Use the view only while `reply` lives.
std::string_view headerValue(const HttpReply& reply, std::string_view name) {
  for (const auto& [field, value] : reply.headers) {
    if (web::EqualsIgnoreCase(field, name)) return value;
  }
  return {};
}

}  // namespace

web::Result<PageFile> PageFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return web::Fail(path + ": " + web::SystemReason(errno));
  // From here `file` owns the descriptor, so each early return below closes it. The size is filled
  // in once fstat() has given it.
  PageFile file(path, fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return web::Fail(path + ": " + web::SystemReason(errno));
  // Checked on the open descriptor, not on the path, so the answer is about the very file that
  // will be sent. A folder can be opened for reading and is turned away here.
  if (!S_ISREG(st.st_mode)) return web::Fail(path + ": not a regular file");
  if (st.st_size == 0) return web::Fail(path + ": the file is empty");
  file.size_ = static_cast<uint64_t>(st.st_size);

  std::array<char, web::kSniffLength> head{};
  auto got = web::ReadFull(fd, head, path);
  if (!got) return web::Fail(failedAt(path, got.error()));
  // Only the bytes that were read are judged; a short file must not have the array's zero filler
  // sniffed with it.
  if (!LooksLikeHtml(std::string_view(head.data(), *got))) {
    return web::Fail(path + ": " + std::string(kNotHtmlText));
  }
  // Undoes the sniff's read. Without it SendPage would start after the first 512 bytes and run out
  // before the announced length.
  if (::lseek(fd, 0, SEEK_SET) != 0) return web::Fail(path + ": " + web::SystemReason(errno));
  return file;
}

// Leaves -1 in `other`, so that its destructor closes nothing and the descriptor keeps a single
// owner.
PageFile::PageFile(PageFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

web::Result<std::string> PageFile::ReadHead(size_t limit) const {
  // Never larger than the file was at opening: a limit of 100 on a 31-byte file makes a 31-byte
  // buffer.
  std::string content(static_cast<size_t>(std::min<uint64_t>(limit, size_)), '\0');
  auto got = web::ReadFull(fd_, content, path_, 0);
  if (!got) return web::Fail(failedAt(path_, got.error()));
  // A file that has shrunk since it was opened gives fewer bytes; the zero filler behind them is
  // dropped.
  content.resize(*got);
  return content;
}

web::Result<std::string> ReadToken(const std::string& token_file) {
  if (token_file.empty()) {
    auto line = readStdinLine();
    if (!line) return line;
    return internal::tokenFromText(*line, "standard input");
  }
  int fd = ::open(token_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return web::Fail(token_file + ": " + web::SystemReason(errno));
  std::string text(kMaxToken + 2, '\0');
  auto got = web::ReadFull(fd, text, token_file);
  ::close(fd);
  if (!got) return web::Fail(failedAt(token_file, got.error()));
  // In a file without a newline, zero filler left in `text` would count as part of the first line
  // and be refused as control characters.
  text.resize(*got);
  return internal::tokenFromText(text, token_file);
}

web::Result<HttpReply> SendPage(const ServerUrl& server, const page& target,
                                const std::string& token, PageFile& file) {
  const std::string boundary = makeBoundary();
  const std::string preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                               std::string(kUploadField) + "\"; filename=\"" +
                               PageFileName(target.pageName, target.lang) +
                               "\"\r\nContent-Type: text/html\r\n\r\n";
  const std::string epilogue = "\r\n--" + boundary + "--\r\n";
  // Content-Length covers the form's framing as well as the page. It binds the body to the size
  // taken at opening, which is why sendBody stops when the file turns out shorter or longer.
  const uint64_t length = preamble.size() + file.size() + epilogue.size();

  auto connection = HttpConnection::Open(server, Clock::now() + 10s);
  if (!connection) return web::Unexpected(connection.error());
  std::string head = internal::uploadHead(server, target, token, boundary, length);
  if (auto sent = connection->Write(head, Clock::now() + kStepTimeout); !sent) {
    return web::Unexpected(sent.error());
  }

  // The service answers a refused token or target before reading the body;
  // then the page need not travel at all.
  if (connection->WaitReadable(Clock::now() + kContinueWait)) {
    auto early = connection->ReadReply(Clock::now() + kStepTimeout);
    // Only a 100 lets the body go; a final status such as 401 is already the result. When nothing
    // comes within kContinueWait the body is sent anyway, since a server may ignore the Expect
    // header.
    if (!early || early->status != 100) return early;
  }

  // Gathers the steps of the body so that a failure in any of them meets the same handling below.
  // Each write gets a new kStepTimeout, so a large page on a slow link is limited per step and not
  // in total.
  auto sendBody = [&]() -> web::Result<void> {
    if (auto sent = connection->Write(preamble, Clock::now() + kStepTimeout); !sent) return sent;
    std::string chunk(64 * 1024, '\0');
    uint64_t left = file.size();
    while (left > 0) {
      // A page of 150000 bytes goes out as 65536, 65536 and 18928 bytes, so memory use does not
      // grow with the file.
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      auto got = web::ReadFull(file.fd(), std::span(chunk.data(), want), file.path());
      if (!got) return web::Fail(failedAt(file.path(), got.error()));
      // The announced length can no longer be met, so the upload ends here instead of padding the
      // page.
      if (*got < want) return web::Fail(file.path() + ": the file changed while it was sent");
      auto sent =
          connection->Write(std::string_view(chunk.data(), *got), Clock::now() + kStepTimeout);
      if (!sent) return sent;
      left -= *got;
    }
    // One byte beyond the announced size shows that the file has grown. This is looked at before
    // the epilogue, so the form stays incomplete and a cut page does not arrive as a whole one.
    char extra;
    if (auto more = web::ReadFull(file.fd(), std::span(&extra, 1), file.path());
        more && *more > 0) {
      return web::Fail(file.path() + ": the file changed while it was sent");
    }
    return connection->Write(epilogue, Clock::now() + kStepTimeout);
  };
  auto body = sendBody();
  if (!body) {
    // The service may have answered and closed before taking the whole body;
    // its reply says more than the failed write.
    if (connection->WaitReadable(Clock::now() + 2s)) {
      // A late 100 says nothing of the outcome, so only a final reply takes the place of the
      // body's own error.
      if (auto reply = connection->ReadReply(Clock::now() + 2s); reply && reply->status >= 200) {
        return reply;
      }
    }
    return web::Unexpected(body.error());
  }
  // A 100 that came after kContinueWait ran out is still unread at this point; the loop passes
  // over it.
  for (;;) {
    auto reply = connection->ReadReply(Clock::now() + kStepTimeout);
    if (!reply || reply->status >= 200) return reply;
  }
}

bool MovesSrcFolder(const page& target) {
  return target.pageName == kIndexPage && target.host != kStandardFolderName;
}

std::vector<SrcFetch> FetchSrcResources(const ServerUrl& server, const page& target,
                                        std::string_view html) {
  std::vector<SrcFetch> fetched;
  std::set<std::string> seen;
  for (const SrcReference& reference : SrcReferences(html)) {
    SrcFetch fetch{.target = RequestTarget(reference), .status = 0, .reason = {}};
    // References are compared by the request target they give, so two that lead to the same target
    // cost one exchange and one entry.
    if (!seen.insert(fetch.target).second) continue;
    std::string current = fetch.target;
    // Set anew for each resource and kept through its redirects, so one slow resource does not use
    // up the time of the next.
    const auto deadline = Clock::now() + kFetchTimeout;
    for (int redirects = 0;; ++redirects) {
      auto reply = headAsVisitor(server, target, current, deadline);
      if (!reply) {
        // Clears the 3xx status that an earlier hop may have left, so that 0 keeps its meaning of
        // no reply.
        fetch.status = 0;
        fetch.reason = reply.error().message;
        break;
      }
      fetch.status = reply->status;
      fetch.reason = reply->reason;
      // At most six requests are sent: the first and five redirects. A further redirect, or one
      // that redirectTarget declines, stays in the entry with its own 3xx status.
      if (!isRedirect(reply->status) || redirects == kMaxRedirects) break;
      auto next = internal::redirectTarget(current, headerValue(*reply, "Location"));
      if (!next) break;
      current = std::move(*next);
    }
    fetched.push_back(std::move(fetch));
  }
  return fetched;
}

namespace internal {

std::optional<std::string> redirectTarget(std::string_view from, std::string_view location) {
  // The fragment is never sent to a server. A location that is only "#top" becomes empty and leads
  // nowhere.
  location = location.substr(0, location.find('#'));
  if (location.empty() || location.starts_with("//")) return std::nullopt;
  // A scheme ("http:") comes before any "/", "?" or "#".
  if (size_t colon = location.find(':');
      colon != std::string_view::npos && colon < location.find_first_of("/?")) {
    return std::nullopt;
  }
  size_t query = location.find('?');
  std::string_view path = location.substr(0, query);
  std::string joined(path);
  if (path.empty()) {
    // A location that is only a query keeps the path and replaces the query: "?v=2" from
    // "/src/a?v=1" gives "/src/a?v=2".
    joined = from.substr(0, from.find('?'));
  } else if (!path.starts_with("/")) {
    // The part up to the last "/" is the folder: "../docs" from "/src/docs/" joins to
    // "/src/docs/../docs", which is then cleaned to "/src/docs".
    joined = std::string(from.substr(0, from.rfind('/') + 1)) + joined;
  }
  std::string resolved = web::CleanPath(joined);
  // Added after the cleaning, so that dots and slashes inside the query stay as they were.
  if (query != std::string_view::npos) resolved += location.substr(query);
  return resolved;
}

web::Result<std::string> tokenFromText(std::string_view text, std::string_view source) {
  std::string_view line = text.substr(0, text.find('\n'));
  // Takes off a single carriage return, the one of a CR LF ending; any other is refused below as a
  // control character.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string where(source);
  if (line.empty()) return web::Fail("no token in " + where + ": its first line is empty");
  if (line.size() > kMaxToken) {
    return web::Fail("the token in " + where + " is longer than " + std::to_string(kMaxToken) +
                     " bytes");
  }
  // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and pass. A
  // tab passes too.
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return web::Fail("the token in " + where +
                       " holds a control character, which cannot travel in a header");
    }
  }
  if (line.find(kBearer) != std::string_view::npos) {
    return web::Fail("the token in " + where +
                     " holds \"Bearer \", so the service can never accept it");
  }
  return std::string(line);
}

std::string uploadHead(const ServerUrl& server, const page& target, std::string_view token,
                       std::string_view boundary, uint64_t content_length) {
  std::string target_path = "/" + target.host + "/" + target.pageName;
  if (!target.lang.empty()) target_path += "/" + target.lang;
  std::string head = "POST " + target_path + " HTTP/1.1\r\n";
  // The address connected to, unlike in headAsVisitor: an upload names the page's host in its path
  // instead.
  head += "Host: " + server.authority + "\r\n";
  head += userAgent();
  head += "Authorization: " + std::string(kBearer) + std::string(token) + "\r\n";
  head += "Content-Type: multipart/form-data; boundary=" + std::string(boundary) + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  // Asks for the go-ahead that SendPage waits for before it sends the body.
  head += "Expect: 100-continue\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace internal
}  // namespace maintenance::ctl
