/*
 * Makes the pieces of a log line that need a choice or a conversion: the words for a reply and a
 * version, durations, JSON timestamps, and JSON text that is not plain throughout. The header's
 * PutJsonString copies the plain start of a text itself and calls PutJsonRest only from the first
 * byte that is not plain. From there escaped characters and plain runs alternate until the text
 * ends. No state is kept between calls; the caller owns each output buffer.
 */
#include "maintenance/access_log_text.h"

#include "base/utf8.h"

namespace maintenance::internal {

// Only a refusal is written into `out`, and its view lasts no longer than that buffer; the other
// kinds return literals.
std::string_view SentText(std::span<char, 32> out, web::ReplyKind kind, int status) {
  switch (kind) {
    case web::ReplyKind::kPage:
      return "page";
    case web::ReplyKind::kStatic:
      return "static";
    case web::ReplyKind::kProbe:
      return "json-probe";
    case web::ReplyKind::kNotFound:
      return "not-found";
    case web::ReplyKind::kRedirect:
      return "redirect";
    case web::ReplyKind::kUpload:
      return "upload";
    case web::ReplyKind::kRefused: {
      constexpr std::string_view kRefused = "refused-";
      std::memcpy(out.data(), kRefused.data(), kRefused.size());
      // The clamp keeps the number to three digits, so the text takes at most 11 of the 32 bytes.
      char* end = std::to_chars(out.data() + kRefused.size(), out.data() + out.size(),
                                std::clamp(status, 0, 999))
                      .ptr;
      return std::string_view(out.data(), static_cast<size_t>(end - out.data()));
    }
    case web::ReplyKind::kOther:
      break;
  }
  return "other";
}

std::string_view DurationText(std::span<char, 32> out, std::chrono::nanoseconds duration) {
  // A negative duration counts as zero. 1500 microseconds split into 1 and 500, written "1.500ms".
  const auto micros = static_cast<uint64_t>(std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count(), 0));
  char* end = putNumber(out.data(), micros / 1000);
  const auto fraction = static_cast<unsigned>(micros % 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + fraction / 100);
  end = put2(end, fraction % 100);
  *end++ = 'm';
  *end++ = 's';
  return std::string_view(out.data(), static_cast<size_t>(end - out.data()));
}

std::string_view VersionText(int version) {
  switch (version) {
    case 11:
      return "HTTP/1.1";
    case 10:
      return "HTTP/1.0";
    default:
      return {};
  }
}

namespace {

// Writes the escaped form of the byte or character at `text[at]`, which is
// not plain, and returns its end, with `at` moved past it. Apart, so that
// the common plain case makes no frame for it.
[[gnu::noinline]] char* putJsonEscaped(char* out, std::string_view text, size_t& at) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) {
    // A size of zero marks an invalid sequence. Only one byte is then skipped, so decoding resumes
    // at the very next one.
    const web::Rune rune = web::DecodeRune(text.substr(at));
    if (rune.size == 0) {
      ++at;
      return put(out, "\\ufffd");
    }
    out = put(out, text.substr(at, rune.size));
    at += rune.size;
    return out;
  }
  ++at;
  char escape = 0;
  switch (c) {
    case '"':
      escape = '"';
      break;
    case '\\':
      escape = '\\';
      break;
    case '\b':
      escape = 'b';
      break;
    case '\f':
      escape = 'f';
      break;
    case '\n':
      escape = 'n';
      break;
    case '\r':
      escape = 'r';
      break;
    case '\t':
      escape = 't';
      break;
    default:
      break;
  }
  if (escape != 0) {
    *out++ = '\\';
    *out++ = escape;
    return out;
  }
  // A control or DEL: every other ASCII byte is plain.
  const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return put(out, std::string_view(escaped, sizeof escaped));
}

}  // namespace

char* PutJsonRest(char* out, std::string_view text, size_t at) {
  while (at < text.size()) {
    out = putJsonEscaped(out, text, at);
    // A run of printable ASCII but the quote and the backslash goes as it is.
    const size_t plain = copyPlain<0x20>(out, text.substr(at));
    out += plain;
    at += plain;
  }
  return out;
}

std::string JsonTime(std::chrono::system_clock::time_point time) {
  // Rounds down, also before 1970, so the milliseconds stay within 0 to 999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  char out[32];
  char* end = putJsonSeconds(out, seconds);
  end = putJsonMillis(end, static_cast<unsigned>((ms - seconds).count()));
  return std::string(out, end);
}

}  // namespace maintenance::internal
