#include "web/message/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "web/event/blocking.h"
#include "web/event/mapped_allocator.h"
#include "web/message/headers.h"
#include "web/message/spill_writer.h"

namespace web {

namespace {

namespace net = boost::asio;

constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
constexpr std::string_view kTooLarge = "multipart: message too large";
constexpr std::string_view kTruncated = "multipart: NextPart: EOF";
constexpr std::string_view kNoSuchFile = "http: no such file";

// The body buffer's first size. The body is read into all the room left
// in it, so a large file arrives in few reads.
constexpr size_t kBufferSize = 1 << 20;
// The least room a read is given; the buffer grows to make it only for a
// boundary or header line longer than the buffer.
constexpr size_t kMinRead = 64 << 10;
// File data gathers in the buffer up to this much before it is passed on,
// so that a file on disk is written in large blocks.
constexpr size_t kPassBlock = kBufferSize / 2;
// On disk, a file's data is written beside the event loop from the body
// buffers it was read into, handed over whole: up to this many of them
// are being written (or wait to be) while the body is read on into another.
constexpr size_t kSpillBuffers = 4;
// The largest block in which a file kept in memory gathers.
constexpr uint64_t kMemoryBlock = 1 << 20;
// The longest header section of one part. It is held while the part's
// headers are parsed, and only the field name and file name are kept.
constexpr size_t kMaxPartHeaderBytes = 16 << 10;
// How far past "--boundary" a boundary line may run (transport padding)
// before the line no longer counts as one.
constexpr size_t kMaxPadding = 1 << 10;

// The body as the parser sees it: a window of buffered bytes that it can
// look into before deciding how much to consume. The buffer is allocated on
// the first read, so a request whose form is refused before its body costs
// nothing, and is never zeroed.
class BodyBuffer {
 public:
  explicit BodyBuffer(BodyReader& body) : body_(body) {}

  std::string_view data() const { return std::string_view(buffer_.get() + start_, end_ - start_); }
  // Moves past the first `n` bytes of data(); they stay where they are
  // until the next Fill.
  void Consume(size_t n) { start_ += n; }

  // True when `consumed`, the bytes just consumed, can be lent out: they
  // lie in a buffer of the first size, and the bytes after them leave a
  // read's room in another.
  bool CanLend(std::string_view consumed) const {
    return size_ == kBufferSize && consumed.data() + consumed.size() == buffer_.get() + start_ &&
           end_ - start_ <= kBufferSize - kMinRead;
  }
  // Hands over the buffer holding `consumed` (CanLend says it may be), as
  // a chunk of those bytes, and goes on in `spare`, of kBufferSize bytes,
  // into which the bytes not yet consumed move. The body is thus read into
  // one buffer while the one before is written out, and no bytes are copied
  // but the few at the end of each.
  SpillChunk Lend(std::string_view consumed, std::unique_ptr<char[]> spare) {
    const size_t held = end_ - start_;
    const auto begin = static_cast<size_t>(consumed.data() - buffer_.get());
    if (held > 0) std::memcpy(spare.get(), buffer_.get() + start_, held);
    SpillChunk chunk{std::exchange(buffer_, std::move(spare)), begin, consumed.size()};
    start_ = 0;
    end_ = held;
    return chunk;
  }

  // Appends the body's next bytes to data(). Returns false once the body has
  // ended, or the reader's error.
  Task<Result<bool>> Fill() {
    if (ended_) co_return false;
    makeRoom();
    Result<size_t> n = co_await body_.ReadSome(std::span<char>(buffer_.get() + end_, size_ - end_));
    if (!n) co_return Unexpected(n.error());
    end_ += *n;
    if (*n == 0) ended_ = true;
    co_return *n != 0;
  }

 private:
  // Gives the next read at least kMinRead bytes of room, and all of the
  // buffer when everything is consumed: moves the unread bytes to the
  // front, and grows the buffer only when that is not enough.
  void makeRoom() {
    if (start_ == end_) start_ = end_ = 0;
    if (size_ - end_ >= kMinRead) return;
    const size_t held = end_ - start_;
    if (size_ - held < kMinRead) {
      size_t size = std::max(kBufferSize, size_);
      while (size - held < kMinRead) size *= 2;
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (held > 0) std::memcpy(grown.get(), buffer_.get() + start_, held);
      buffer_ = std::move(grown);
      size_ = size;
    } else if (held > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, held);
    }
    start_ = 0;
    end_ = held;
  }

  BodyReader& body_;
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;   // of buffer_
  size_t start_ = 0;  // where data() begins
  size_t end_ = 0;    // where it ends
  bool ended_ = false;
};

// What a file's data gathers in while it is in memory or waits to be
// written: its large blocks are mapped one by one, so that memory freed as
// a burst of uploads moves to disk goes back to the system at once.
using Block = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

// Where the data of one part goes. The data has just been consumed from
// the body buffer (BodyBuffer::Lend may take it) and is valid until the
// sink's coroutine is done.
using Sink = std::function<Task<Result<void>>(std::string_view)>;

// Reads a multipart body part by part into a MultipartForm.
//
// Memory: the buffer holds at most kPassBlock of part data plus a read and
// a delimiter's length, or one line of headers or preamble (bounded). Values
// and in-memory files are charged to `memory_left_` (budget + 10 MiB), files
// in memory also to `file_memory_left_` (the budget); a file that would
// overrun either goes to a temporary file instead. A file on disk has up to
// kSpillBuffers more buffers being written, charged to the uploads' budget.
class FormReader {
 public:
  FormReader(BodyReader& body, std::string_view boundary, int64_t max_memory)
      : body_(body),
        dash_boundary_("--" + std::string(boundary)),
        memory_left_(max_memory + kMaxValueBytesBeyondBudget),
        file_memory_left_(max_memory) {}

  Task<Result<void>> Read(MultipartForm& form) {
    Result<bool> any = co_await skipPreamble();
    if (!any) co_return Unexpected(any.error());
    if (!*any) co_return Result<void>();
    for (int parts = 1;; ++parts) {
      if (parts > kMaxFormParts) co_return Fail(std::string(kTooLarge));
      Result<bool> last = co_await readPart(form);
      if (!last) co_return Unexpected(last.error());
      if (*last) co_return Result<void>();
    }
  }

 private:
  // The next line, '\n' included, looking at no more than `limit` bytes.
  // Without a '\n' the view holds what there is: `limit` bytes, or the rest
  // of the body when it ends first. Valid until the buffer next changes.
  Task<Result<std::string_view>> peekLine(size_t limit) {
    size_t scanned = 0;
    for (;;) {
      std::string_view data = body_.data();
      size_t newline = data.substr(0, limit).find('\n', scanned);
      if (newline != std::string_view::npos) co_return data.substr(0, newline + 1);
      if (data.size() >= limit) co_return data.substr(0, limit);
      scanned = data.size();
      Result<bool> more = co_await body_.Fill();
      if (!more) co_return Unexpected(more.error());
      if (!*more) co_return body_.data();
    }
  }

  // True when `rest` is transport padding and a line end.
  static bool isPaddingThenNewline(std::string_view rest) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    return rest == "\r\n" || rest == "\n";
  }

  // Skips everything up to and including the first boundary line. Returns
  // true when a part follows, false when the close delimiter came first.
  Task<Result<bool>> skipPreamble() {
    bool line_start = true;
    for (;;) {
      Result<std::string_view> line = co_await peekLine(dash_boundary_.size() + kMaxPadding);
      if (!line) co_return Unexpected(line.error());
      if (line->empty()) co_return Fail(std::string(kTruncated));
      if (line_start && line->starts_with(dash_boundary_)) {
        std::string_view rest = line->substr(dash_boundary_.size());
        if (rest.starts_with("--")) co_return false;
        if (isPaddingThenNewline(rest)) {
          // The first boundary line sets the line end of the whole body.
          delimiter_ = (rest.ends_with("\r\n") ? "\r\n" : "\n") + dash_boundary_;
          body_.Consume(line->size());
          co_return true;
        }
      }
      line_start = line->back() == '\n';
      body_.Consume(line->size());
    }
  }

  // Reads one part's header section, up to and including its empty line.
  Task<Result<std::vector<Headers::Field>>> readPartHeaders() {
    std::vector<Headers::Field> fields;
    size_t left = kMaxPartHeaderBytes;
    for (;;) {
      Result<std::string_view> line = co_await peekLine(left);
      if (!line) co_return Unexpected(line.error());
      // Without a line end, a line short of the limit is where the body ended.
      if (line->empty() || line->back() != '\n') {
        co_return Fail(std::string(line->size() < left ? kTruncated : kTooLarge));
      }
      left -= line->size();
      std::string_view text = line->substr(0, line->size() - 1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (text.empty()) {
        body_.Consume(line->size());
        co_return fields;
      }
      if (IsBlank(text.front())) {
        // An old-style continuation line belongs to the field before it.
        if (fields.empty()) {
          co_return Fail("multipart: NextPart: malformed MIME header initial line: " + Quote(text));
        }
        fields.back().second.append(" ").append(TrimSpace(text));
      } else {
        size_t colon = text.find(':');
        std::string_view name = text.substr(0, colon);
        std::string_view check = name;
        if (colon == std::string_view::npos || ConsumeMimeToken(check).empty() || !check.empty()) {
          co_return Fail("multipart: NextPart: malformed MIME header line: " + Quote(text));
        }
        fields.emplace_back(std::string(name), std::string(TrimSpace(text.substr(colon + 1))));
      }
      body_.Consume(line->size());
    }
  }

  // Passes the data of the current part to `sink` up to its delimiter and
  // consumes the delimiter line. Returns true when that was the close
  // delimiter. Only CRLF "--boundary" followed by "-", a blank or a line end
  // is a delimiter; anything else after it is part data. Data that cannot
  // hold a delimiter is passed on in blocks of kPassBlock or more, or when
  // the delimiter comes.
  Task<Result<bool>> readPartBody(const Sink& sink) {
    const std::string_view delimiter = delimiter_;
    size_t scanned = 0;  // bytes at the front of data() in which no delimiter begins
    for (;;) {
      std::string_view data = body_.data();
      size_t at = data.find(delimiter, scanned);
      if (at != std::string_view::npos && at + delimiter.size() < data.size()) {
        char c = data[at + delimiter.size()];
        bool ends_part = c == '-' || IsSpace(c);
        size_t take = ends_part ? at : at + 1;
        body_.Consume(take);
        if (Result<void> put = co_await sink(data.substr(0, take)); !put) {
          co_return Unexpected(put.error());
        }
        scanned = 0;
        if (ends_part) {
          body_.Consume(delimiter.size());
          co_return co_await readDelimiterEnd();
        }
        continue;
      }
      // Without a delimiter, its first bytes may be at the end; with one
      // at the very end, one more byte decides whether it is the delimiter.
      scanned = at != std::string_view::npos
                    ? at
                    : data.size() - std::min(data.size(), delimiter.size() - 1);
      if (scanned >= kPassBlock) {
        body_.Consume(scanned);
        if (Result<void> put = co_await sink(data.substr(0, scanned)); !put) {
          co_return Unexpected(put.error());
        }
        scanned = 0;
      }
      Result<bool> more = co_await body_.Fill();
      if (!more) co_return Unexpected(more.error());
      if (!*more) co_return Fail(std::string(kTruncated));
    }
  }

  // After "--boundary": "--" closes the body (the epilogue is not read),
  // transport padding and a line end lead to the next part.
  Task<Result<bool>> readDelimiterEnd() {
    Result<std::string_view> line = co_await peekLine(kMaxPadding);
    if (!line) co_return Unexpected(line.error());
    if (line->starts_with("--")) co_return true;
    if (isPaddingThenNewline(*line)) {
      body_.Consume(line->size());
      co_return false;
    }
    if (!line->ends_with('\n') && line->size() < kMaxPadding) {
      co_return Fail(std::string(kTruncated));
    }
    co_return Fail("multipart: NextPart: expecting a new Part; got line " +
                   Quote(dash_boundary_ + std::string(*line)));
  }

  // Reads one part into `form`. Returns true when it was the last.
  Task<Result<bool>> readPart(MultipartForm& form) {
    Result<std::vector<Headers::Field>> fields = co_await readPartHeaders();
    if (!fields) co_return Unexpected(fields.error());
    std::string name, filename;
    for (const auto& [field, value] : *fields) {
      if (!EqualsIgnoreCase(field, "Content-Disposition")) continue;
      // Only the first Content-Disposition counts, and only a form-data one names a field.
      if (Result<MediaType> disposition = ParseMediaType(value);
          disposition && disposition->type == "form-data") {
        if (auto it = disposition->params.find("name"); it != disposition->params.end()) {
          name = it->second;
        }
        if (auto it = disposition->params.find("filename"); it != disposition->params.end()) {
          filename = it->second;
        }
      }
      break;
    }

    if (name.empty()) {
      const Sink discard = [](std::string_view) -> Task<Result<void>> { co_return Result<void>(); };
      co_return co_await readPartBody(discard);
    }

    if (Result<void> charged = charge(name.size() + filename.size()); !charged) {
      co_return Unexpected(charged.error());
    }
    if (filename.empty()) {
      std::string value;
      const Sink append = [&](std::string_view chunk) -> Task<Result<void>> {
        if (Result<void> charged = charge(chunk.size()); !charged) co_return charged;
        value.append(chunk);
        co_return Result<void>();
      };
      Result<bool> last = co_await readPartBody(append);
      if (!last) co_return last;
      form.value[name].push_back(std::move(value));
      co_return *last;
    }

    // A file stays in memory while it fits in both budgets of its form and
    // in the uploads' budget, then moves to disk.
    const int64_t in_memory_limit = std::min(memory_left_, file_memory_left_);
    // In memory the bytes gather in blocks, not in one growing string, whose
    // last doubling would hold the old copy and the new one at once: twice
    // the budget at the peak.
    std::vector<Block> blocks;
    UploadMemory memory;
    int fd = -1;
    uint64_t size = 0;
    uint64_t written = 0;       // bytes on disk, where they are written in place
    uint64_t written_back = 0;  // bytes at the front of the file whose write-back has begun
    // Once the file is on disk, its data is written from the buffers it
    // arrives in, while the body is read on.
    std::unique_ptr<SpillWriter> writer;
    // Writes what waits (the blocks kept in memory until the file went to
    // disk, then `extra`) beside the event loop and waits for it, opening
    // the temporary file first if need be, so that the loop serves its
    // other connections meanwhile.
    const auto flush = [&](std::string_view extra) -> Task<Result<void>> {
      Result<void> flushed;
      co_await RunBlocking([&] {
        if (fd < 0) {
          Result<int> opened = OpenTempFile();
          if (!opened) {
            flushed = Unexpected(opened.error());
            return;
          }
          fd = *opened;
        }
        for (const Block& block : blocks) {
          if (flushed) flushed = WriteAll(fd, block, filename);
        }
        if (flushed && !extra.empty()) flushed = WriteAll(fd, extra, filename);
        if (!flushed) return;
        written = size;
        if (written - written_back >= kWriteBackStep) {
          StartWriteBack(fd, written_back, written - written_back);
          written_back = written;
        }
      });
      if (!blocks.empty()) {
        blocks.clear();
        blocks.shrink_to_fit();
        memory.GiveBack();
      }
      co_return flushed;
    };
    const Sink store = [&](std::string_view chunk) -> Task<Result<void>> {
      size += chunk.size();
      if (fd < 0 && static_cast<int64_t>(size) <= in_memory_limit && memory.Take(chunk.size())) {
        if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < chunk.size()) {
          blocks.emplace_back().reserve(
              std::max(chunk.size(), static_cast<size_t>(std::min<uint64_t>(size, kMemoryBlock))));
        }
        blocks.back().append(chunk);
        co_return Result<void>();
      }
      if (writer && body_.CanLend(chunk)) {
        // Waits only while every buffer is still being written.
        if (std::unique_ptr<char[]> spare = co_await writer->Spare()) {
          co_return writer->Write(body_.Lend(chunk, std::move(spare)));
        }
      }
      // In place, once what the writer holds is written.
      if (writer) {
        if (Result<void> drained = co_await writer->Finish(); !drained) co_return drained;
      }
      if (Result<void> flushed = co_await flush(chunk); !flushed) co_return flushed;
      if (!writer) {
        writer = std::make_unique<SpillWriter>(co_await net::this_coro::executor, fd, filename,
                                               kBufferSize, kSpillBuffers, written, written_back);
      }
      co_return Result<void>();
    };
    Result<bool> last = co_await readPartBody(store);
    // Every write ends before the file is handed on, or closed on failure.
    if (writer) {
      if (Result<void> drained = co_await writer->Finish(); !drained && last) {
        last = Unexpected(drained.error());
      }
      writer.reset();
    }
    std::string contents;
    if (!blocks.empty()) {
      contents.reserve(static_cast<size_t>(size));
      for (Block& block : blocks) {
        contents.append(block);
        Block().swap(block);
      }
    }
    // The file object owns the descriptor from here, also on failure.
    auto file =
        fd < 0 ? std::make_unique<MultipartFile>(filename, std::move(contents), std::move(memory))
               : std::make_unique<MultipartFile>(filename, fd, size);
    if (!last) co_return last;
    if (file->in_memory()) {
      memory_left_ -= static_cast<int64_t>(size);
      file_memory_left_ -= static_cast<int64_t>(size);
    }
    form.file[name].push_back(std::move(file));
    co_return *last;
  }

  Result<void> charge(size_t bytes) {
    if (static_cast<int64_t>(bytes) > memory_left_) return Fail(std::string(kTooLarge));
    memory_left_ -= static_cast<int64_t>(bytes);
    return {};
  }

  BodyBuffer body_;
  const std::string dash_boundary_;
  std::string delimiter_;  // line end + dash_boundary_, once the first boundary line is seen
  int64_t memory_left_;
  int64_t file_memory_left_;
};

// A body that holds nothing, for a request that has none.
class EmptyBody final : public BodyReader {
 public:
  Task<Result<size_t>> ReadSome(std::span<char>) override { co_return size_t{0}; }
};

// The boundary named by a request's Content-Type.
Result<std::string> multipartBoundary(std::string_view content_type) {
  Result<MediaType> media = ParseMediaType(content_type);
  if (content_type.empty() || !media || media->type != "multipart/form-data") {
    return Fail(std::string(kNotMultipart));
  }
  auto it = media->params.find("boundary");
  if (it == media->params.end() || it->second.empty()) return Fail(std::string(kNoBoundary));
  return it->second;
}

}  // namespace

MultipartFile* MultipartForm::First(std::string_view name) const {
  auto it = file.find(name);
  if (it == file.end() || it->second.empty()) return nullptr;
  return it->second.front().get();
}

Task<Result<std::unique_ptr<MultipartForm>>> ParseMultipartForm(Request& r, int64_t max_memory) {
  auto form = std::make_unique<MultipartForm>();
  Result<FormValues> query = ParseQuery(r.query);
  if (!query) co_return Unexpected(query.error());
  form->query = std::move(*query);

  Result<std::string> boundary = multipartBoundary(r.Header("Content-Type"));
  if (!boundary) co_return Unexpected(boundary.error());

  EmptyBody no_body;
  FormReader reader(r.body != nullptr ? *r.body : no_body, *boundary, max_memory);
  Result<void> read = co_await reader.Read(*form);
  if (!read) co_return Unexpected(read.error());
  co_return std::move(form);
}

Task<Result<std::unique_ptr<MultipartFile>>> FormFile(Request& r, std::string name,
                                                      int64_t max_memory) {
  Result<std::unique_ptr<MultipartForm>> form = co_await ParseMultipartForm(r, max_memory);
  if (!form) co_return Unexpected(form.error());
  auto it = (*form)->file.find(name);
  if (it == (*form)->file.end() || it->second.empty()) co_return Fail(std::string(kNoSuchFile));
  co_return std::move(it->second.front());
}

}  // namespace web
