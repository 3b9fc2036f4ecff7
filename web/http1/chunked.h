// The framing of a chunked request body (RFC 9112 section 7.1), read as its
// bytes arrive: the chunk lines, the line break after each chunk's data, the
// trailer section and the empty line that ends the body. The data itself is
// the caller's to take. Each line is judged at its first CR or LF: a line
// break that does not end the line (a bare CR or LF, also one inside a
// quoted extension value) refuses the body there, so no line is ever read
// past its first line break. One decoder per body, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "web/event/limits.h"

namespace web {

// A chunk line may be up to kMaxChunkLine bytes long (web/event/limits.h).
class ChunkedDecoder {
 public:
  // The trailer section may take up to `max_trailer_bytes`, its line breaks
  // and the empty line that ends the body included.
  explicit ChunkedDecoder(size_t max_trailer_bytes = kMaxTrailerBytes)
      : max_trailer_bytes_(max_trailer_bytes) {}

  // Takes the framing at the front of `input`, whole lines only, up to the
  // next chunk data or the end of the body. `input` must begin where the
  // bytes taken so far end. Returns how many bytes were taken: fewer than
  // `input` holds when a line has not fully arrived (the caller then adds
  // bytes and calls again) or when data is due. Fails with the reason the
  // body is malformed ("bad chunk", "bad line ending", ...), and keeps
  // failing with it.
  [[nodiscard]] Result<size_t> TakeFraming(std::string_view input);

  // Bytes of chunk data due before more framing; 0 when framing is due or
  // the body has ended.
  uint64_t data_left() const { return data_left_; }
  // Records that the caller took `n` bytes of data, at most data_left().
  void TakeData(uint64_t n);
  // True once the empty line after the trailer section has been taken.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kChunkLine, kData, kDataEnd, kTrailer, kDone, kFailed };

  Unexpected fail(const char* reason);

  const size_t max_trailer_bytes_;
  State state_ = State::kChunkLine;
  uint64_t data_left_ = 0;
  size_t trailer_bytes_ = 0;
  // Bytes at the front of the line being read known to hold no CR or LF,
  // so that a line arriving a few bytes at a time is scanned once.
  size_t scanned_ = 0;
  const char* failure_ = "";
};

}  // namespace web
