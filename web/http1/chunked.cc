#include "web/http1/chunked.h"

#include <limits>

#include "base/text.h"
#include "web/message/http_parse.h"

namespace web {

namespace {

constexpr const char* kBadChunk = "bad chunk";
constexpr const char* kBadExtension = "bad chunk extension";
constexpr const char* kBadLineEnding = "bad line ending";
constexpr const char* kChunkLineTooLong = "chunk line too long";
constexpr const char* kBadField = "bad field";
constexpr const char* kBadValue = "bad value";
constexpr const char* kTrailerTooLarge = "trailer section too large";

// HTAB, SP, visible ASCII and obs-text: what a field value or a quoted pair may hold.
bool isFieldChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7F);
}

// A chunk line without its CRLF, judged whole:
//   chunk-size [ chunk-ext ]
//   chunk-ext     = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   chunk-ext-val = token / quoted-string
// Sets `size` and gives null, or gives the reason the line is malformed.
// Extensions are checked and then ignored.
const char* parseChunkLine(std::string_view line, uint64_t& size) {
  size_t i = 0;
  size = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) return kBadChunk;
    size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
  }
  if (i == 0) return kBadChunk;

  auto skipBlanks = [&] {
    while (i < line.size() && IsBlank(line[i])) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < line.size() && IsTokenChar(line[i])) ++i;
    return i > start;
  };
  while (i < line.size()) {
    skipBlanks();
    if (i == line.size() || line[i] != ';') return kBadExtension;
    ++i;
    skipBlanks();
    if (!token()) return kBadExtension;
    size_t after_name = i;
    skipBlanks();
    if (i == line.size() || line[i] != '=') {
      // Blanks after a name belong to the next extension, which must follow.
      i = after_name;
      continue;
    }
    ++i;
    skipBlanks();
    if (i < line.size() && line[i] == '"') {
      // qdtext and quoted pairs up to the closing quote, all on this line.
      for (++i;; ++i) {
        if (i == line.size()) return kBadExtension;
        char c = line[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i == line.size() || !isFieldChar(line[i])) return kBadExtension;
        } else if (!isFieldChar(c)) {
          return kBadExtension;
        }
      }
      ++i;
    } else if (!token()) {
      return kBadExtension;
    }
  }
  return nullptr;
}

// A trailer field line without its CRLF: a token name, ":", and a value of
// field characters. Gives null, or the reason the line is malformed. The
// field is not kept: the request's fields were handed on with its head.
const char* checkTrailerLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsTokenChar(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return kBadField;
  for (++i; i < line.size(); ++i) {
    if (!isFieldChar(line[i])) return kBadValue;
  }
  return nullptr;
}

}  // namespace

Unexpected ChunkedDecoder::fail(const char* reason) {
  state_ = State::kFailed;
  failure_ = reason;
  return Fail(reason);
}

void ChunkedDecoder::TakeData(uint64_t n) {
  data_left_ -= n;
  if (data_left_ == 0 && state_ == State::kData) state_ = State::kDataEnd;
}

Result<size_t> ChunkedDecoder::TakeFraming(std::string_view input) {
  size_t taken = 0;
  for (;;) {
    std::string_view rest = input.substr(taken);
    switch (state_) {
      case State::kData:
      case State::kDone:
        return taken;
      case State::kFailed:
        return Fail(failure_);
      case State::kDataEnd:
        if (rest.empty() || rest == "\r") return taken;
        if (!rest.starts_with("\r\n")) return fail(kBadChunk);
        taken += 2;
        state_ = State::kChunkLine;
        continue;
      case State::kChunkLine:
      case State::kTrailer:
        break;
    }

    // A line, with room for at most `room` bytes before its CRLF.
    const bool chunk_line = state_ == State::kChunkLine;
    const size_t trailer_room = max_trailer_bytes_ - trailer_bytes_;
    if (!chunk_line && trailer_room < 2) return fail(kTrailerTooLarge);
    const size_t room = chunk_line ? kMaxChunkLine : trailer_room - 2;
    const char* too_long = chunk_line ? kChunkLineTooLong : kTrailerTooLarge;
    size_t end = rest.find_first_of("\r\n", scanned_);
    if (end == std::string_view::npos) {
      if (rest.size() > room) return fail(too_long);
      scanned_ = rest.size();
      return taken;
    }
    if (end > room) return fail(too_long);
    if (rest[end] == '\n') return fail(kBadLineEnding);
    if (end + 1 == rest.size()) {
      scanned_ = end;  // a CR whose LF has not arrived yet
      return taken;
    }
    if (rest[end + 1] != '\n') return fail(kBadLineEnding);
    std::string_view line = rest.substr(0, end);
    scanned_ = 0;
    taken += end + 2;

    if (!chunk_line) {
      trailer_bytes_ += end + 2;
      if (line.empty()) {
        state_ = State::kDone;
      } else if (const char* malformed = checkTrailerLine(line)) {
        return fail(malformed);
      }
      continue;
    }
    uint64_t size = 0;
    if (const char* malformed = parseChunkLine(line, size)) return fail(malformed);
    if (size == 0) {
      state_ = State::kTrailer;
    } else {
      state_ = State::kData;
      data_left_ = size;
    }
  }
}

}  // namespace web
