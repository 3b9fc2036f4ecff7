// Form parsing for uploads: multipart/form-data bodies (RFC 7578, framed as
// RFC 2046 says), with the URL query that travels with them. A body is read
// as a stream under a memory budget: file contents that fit in what is left
// of the budget stay in memory, larger ones go to an unnamed temporary file
// that vanishes when its MultipartFile is destroyed, whatever happens to the
// request. Parsing functions are pure or touch only their own request; a
// form and its files belong to one request and are used by one coroutine at
// a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/event/task.h"
#include "web/message/media_type.h"
#include "web/message/multipart_file.h"
#include "web/message/query.h"
#include "web/message/request.h"

namespace web {

// The memory budget of a form: 32 MiB.
inline constexpr int64_t kDefaultMaxMemory = int64_t{32} << 20;
// What non-file fields may hold in memory on top of the budget: 10 MiB.
inline constexpr int64_t kMaxValueBytesBeyondBudget = int64_t{10} << 20;
// The most parts a form may have.
inline constexpr int kMaxFormParts = 1000;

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
