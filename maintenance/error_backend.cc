#include "maintenance/error_backend.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "maintenance/logger.h"
#include "maintenance/page_lookup.h"
#include "maintenance/pages.h"
#include "maintenance/static_files.h"
#include "web/message/response_writer.h"
#include "web/serve/mime_types.h"
#include "web/serve/router.h"
#include "web/serve/serve_file.h"

namespace maintenance {

namespace {

// The longest X-Original-URI looked at: real targets are far shorter.
constexpr size_t kMaxOriginalUri = 8 * 1024;

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool holdsControl(std::string_view text) {
  for (char c : text) {
    if (isControl(c)) return true;
  }
  return false;
}

// The q-value of one media range's parameters ("q=0.5"), 1 without one;
// nullopt when malformed.
std::optional<double> qValue(std::string_view parameters) {
  double q = 1;
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    std::string_view parameter = web::TrimBlanks(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || web::LowerAscii(parameter[0]) != 'q' || parameter[1] != '=') {
      continue;  // another parameter
    }
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    std::string_view value = parameter.substr(2);
    if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1'))
      return std::nullopt;
    if (value.size() > 1 && value[1] != '.') return std::nullopt;
    for (size_t i = 2; i < value.size(); ++i) {
      if (!web::IsDigit(value[i]) || (value[0] == '1' && value[i] != '0')) return std::nullopt;
    }
    double parsed = value[0] == '1' ? 1 : 0;
    double scale = 0.1;
    for (size_t i = 2; i < value.size(); ++i, scale /= 10) parsed += (value[i] - '0') * scale;
    q = parsed;
  }
  return q;
}

// How closely a media range matches `type`/`subtype`: 3 exactly, 2 by
// "type/*", 1 by "*/*", 0 not at all.
int matchOf(std::string_view range, std::string_view type, std::string_view subtype) {
  const size_t slash = range.find('/');
  if (slash == std::string_view::npos) return -1;
  const std::string_view range_type = range.substr(0, slash);
  const std::string_view range_subtype = range.substr(slash + 1);
  if (range_type == "*" && range_subtype == "*") return 1;
  if (!web::EqualsIgnoreCase(range_type, type)) return 0;
  if (range_subtype == "*") return 2;
  return web::EqualsIgnoreCase(range_subtype, subtype) ? 3 : 0;
}

// The time a 503 asks a client to wait before it tries again.
std::string retryAfter(const Config& config) { return std::to_string(config.RetryAfterSeconds); }

// What the head of a page's error reply follows from besides the page: its
// status and the configuration's Retry-After, "503 300", written into `out`.
std::string_view keptHeadKey(int status, const Config& config, char (&out)[32]) {
  auto [space, ec] = std::to_chars(out, out + sizeof out - 1, status);
  *space = ' ';
  auto [end, ec2] = std::to_chars(space + 1, out + sizeof out, config.RetryAfterSeconds);
  (void)ec;
  (void)ec2;
  return std::string_view(out, static_cast<size_t>(end - out));
}

// Sends `status` with the page at `found`, or the JSON for it: the headers
// that every error reply has, and no Last-Modified or ranges, since an
// error reply is no representation to revalidate.
void sendError(web::ResponseWriter& w, const ErrorReply& reply, const PageLookup::Found& found,
               const Config& config) {
  auto info = found.file ? found.file->Stat() : web::Result<web::FileInfo>(web::Fail(""));
  const bool page = !reply.json && !found.page.empty() && info;
  // The head of a page's reply is made once for a page the thread keeps.
  char digits[32];
  const std::string_view key = page ? keptHeadKey(reply.status, config, digits) : "";
  if (page && web::SendWithKeptHead(w, found.file, info->size, key)) {
    w.SetNote(web::ReplyKind::kPage, found.page);
    return;
  }
  w.header().Set("Cache-Control", "no-store");
  if (reply.status == 503) w.header().Set("Retry-After", retryAfter(config));
  if (reply.json) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    w.Write("{\"code\":" + std::to_string(reply.status) + ",\"message\":\"" +
            std::string(web::StatusText(reply.status)) + "\"}");
    w.SetNote(web::ReplyKind::kProbe);
    return;
  }
  if (!page) {
    // No folder has the page, or it cannot be read: the status still goes.
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(reply.status);
    w.Write(std::to_string(reply.status) + " " + std::string(web::StatusText(reply.status)) + "\n");
    w.SetNote(web::ReplyKind::kNotFound);
    return;
  }
  // Looked up once: the table does not change while the process runs.
  static const std::string_view html_type = web::TypeByExtension(".html");
  w.header().Set("Content-Type", html_type);
  w.WriteHeader(reply.status);
  w.WriteFile(found.file, 0, info->size);
  web::KeepHead(w, *found.file, info->size, key);
  w.SetNote(web::ReplyKind::kPage, found.page);
}

}  // namespace

int ErrorCode(std::string_view x_code) {
  x_code = web::TrimBlanks(x_code);
  int code = 0;
  auto [end, ec] = std::from_chars(x_code.data(), x_code.data() + x_code.size(), code);
  if (x_code.size() != 3 || ec != std::errc() || end != x_code.data() + x_code.size() ||
      !web::IsDigit(x_code[0]) || code < 400 || code > 599) {
    return 404;
  }
  return code;
}

std::string_view ErrorPage(int status) {
  if (status == 503) return "maintenance";
  if (status == 502 || status == 504) return "502";
  if (status >= 500) return "500";
  return "404";
}

bool PrefersJson(std::string_view accept) {
  // For each of the two types: the q-value of its most specific range.
  int json_match = 0, html_match = 0;
  double json_q = 0, html_q = 0;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view item = web::TrimBlanks(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (item.empty()) continue;
    const size_t semicolon = item.find(';');
    const std::string_view range = web::TrimBlanks(item.substr(0, semicolon));
    const std::optional<double> q = qValue(
        semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1));
    const int json = matchOf(range, "application", "json");
    const int html = matchOf(range, "text", "html");
    if (!q || json < 0 || html < 0 || holdsControl(item)) return false;
    if (json > json_match) {
      json_match = json;
      json_q = *q;
    }
    if (html > html_match) {
      html_match = html;
      html_q = *q;
    }
  }
  return json_q > html_q;
}

std::string StaticResource(std::string_view uri) {
  if (uri.size() > kMaxOriginalUri || holdsControl(uri)) return "";
  const std::string_view raw = uri.substr(0, uri.find('?'));
  // As sent and as cleaned, so that an escaped spelling of the prefix does
  // not lead to the files, as the static server refuses it too.
  if (!raw.starts_with(kStaticPrefix)) return "";
  auto decoded = web::PercentDecode(raw);
  if (!decoded || holdsControl(*decoded)) return "";
  std::string clean = web::CleanPath(*decoded);
  if (!clean.starts_with(kStaticPrefix)) return "";
  return clean;
}

std::string ErrorBackendHost(std::string_view host) {
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    bool port = colon + 1 < host.size();
    for (size_t i = colon + 1; i < host.size(); ++i) port = port && web::IsDigit(host[i]);
    if (port || colon + 1 == host.size()) host = host.substr(0, colon);
  }
  return web::LowerAscii(host);
}

ErrorReply DecideErrorReply(const web::Request& r) {
  ErrorReply reply;
  const std::optional<std::string_view> code = r.headers.Find("X-Code");
  if (!code && (r.method == "GET" || r.method == "HEAD") && r.path == "/healthz") {
    reply.kind = ErrorReply::Kind::kHealth;
    reply.status = 200;
    return reply;
  }
  reply.status = code ? ErrorCode(*code) : 404;
  reply.page = ErrorPage(reply.status);
  // The resource the visitor asked for: through a proxy's error path in
  // X-Original-URI, else (a service with no endpoints) the request's own.
  const std::string_view uri = r.headers.Find("X-Original-URI").value_or(r.target);
  reply.resource = StaticResource(uri);
  if (!reply.resource.empty()) {
    reply.kind = ErrorReply::Kind::kStatic;
    return reply;
  }
  const std::string_view format = r.headers.Find("X-Format").value_or(r.Header("Accept"));
  reply.json = PrefersJson(format);
  return reply;
}

web::Handler ErrorBackend(Config config) {
  PageLookup pages(config.AssetsFolderPath, config.StandardFolderName);
  return [config = std::move(config), pages = std::move(pages)](
             web::ResponseWriter& w, web::Request& r) -> web::Task<void> {
    const ErrorReply reply = DecideErrorReply(r);
    if (reply.kind == ErrorReply::Kind::kHealth) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("Cache-Control", "no-store");
      w.Write("ok\n");
      w.SetNote(web::ReplyKind::kProbe);
      co_return;
    }
    // Nearly always the host as sent is the folder's name already.
    std::string changed_host;
    std::string_view host = r.host;
    bool plain = true;
    for (char c : host) plain = plain && c != ':' && !(c >= 'A' && c <= 'Z');
    if (!plain) host = changed_host = ErrorBackendHost(r.host);
    const std::string_view lang = RequestLanguage(r.Header("Accept-Language"));
    if (reply.kind == ErrorReply::Kind::kStatic) {
      auto found = pages.Find(host, kIndexPage, lang, PageLookup::Take::kStatusOnly);
      if (!found) PlainFatal(found.error().message);
      // The static server reads the resource's path from a request of its own.
      web::Request resource;
      resource.method = r.method;
      resource.target = reply.resource;
      resource.path = reply.resource;
      resource.raw_path = reply.resource;
      resource.host = host;
      resource.version = r.version;
      resource.headers = r.headers;
      StaticFiles folder(pages.FolderOf(*found));
      FileSystem files(folder);
      web::ServeStatic(w, resource, kStaticPrefix, files);
      w.SetNote(web::ReplyKind::kStatic);
      // A redirect would send the visitor to a path the proxy fails again.
      if (w.status() < 300 || w.status() >= 400) co_return;
      w.Reset();
    }
    ErrorReply page = reply;
    if (page.kind == ErrorReply::Kind::kStatic) {
      page.kind = ErrorReply::Kind::kPage;
      page.status = 404;
      page.page = ErrorPage(404);
    }
    auto found = pages.Find(host, page.page, lang, PageLookup::Take::kOpen);
    if (!found) PlainFatal(found.error().message);
    sendError(w, page, *found, config);
  };
}

}  // namespace maintenance
