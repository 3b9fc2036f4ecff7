/*
 * Checks form parsing from the raw body to the stored file: accepted and rejected syntax, size
 * limits, the move from memory to disk, and reading or copying a file afterwards. Part and Close
 * build a body, a FakeBodyReader hands it out in chosen chunk sizes, and RunTask drives
 * ParseMultipartForm or FormFile to completion. Most outcomes are flattened to one string, so that
 * a form and an error message can be compared in the same way. Some tests change state of the
 * whole process (TMPDIR, the file size limit, the shared upload budget) and put it back before
 * they end.
 */
#include "web/message/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "web/testing/fake_body_reader.h"

namespace web {
namespace {

namespace fs = std::filesystem;

// The boundary has to stay equal to the default argument of Part and Close, or bodies built with
// them no longer match the header.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ-boundary";
constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
constexpr std::string_view kTooLarge = "multipart: message too large";
constexpr std::string_view kEof = "multipart: NextPart: EOF";

// Chunkings every body is read with: whole, byte by byte (which splits every
// boundary and line end), and uneven sizes.
const std::vector<std::vector<size_t>> kChunkings = {{}, {1}, {2, 5, 3}, {7, 1, 64}};

// Builds one part with its leading delimiter, so parts can be joined by plain concatenation and
// ended with Close(). An empty disposition gives a part without headers: the delimiter line is
// followed directly by the blank line.
std::string Part(std::string_view disposition, std::string_view contents,
                 std::string_view boundary = "XyZ-boundary") {
  std::string part = "--" + std::string(boundary) + "\r\n";
  if (!disposition.empty()) part += "Content-Disposition: " + std::string(disposition) + "\r\n";
  // The first line end closes the header section. The last one belongs to the delimiter that comes
  // next and not to the data, so contents of "1" must be parsed as exactly one byte.
  part += "\r\n" + std::string(contents) + "\r\n";
  return part;
}

std::string Close(std::string_view boundary = "XyZ-boundary") {
  return "--" + std::string(boundary) + "--\r\n";
}

// Reads from the file's current position and leaves it at the end, so a second call without Rewind
// gives an empty string. A read error is returned as text, which makes the caller's comparison
// fail with the reason in view.
std::string FileOf(MultipartFile& file) {
  std::string out;
  char buffer[3];  // small, so reads cross every boundary of the storage
  for (;;) {
    Result<size_t> n = file.Read(buffer);
    if (!n) return "read error: " + n.error().message;
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// The form as one text: files as name[filename]=contents, then values as name=value.
std::string Describe(MultipartForm& form) {
  // Files come before values whatever their order in the body: in the WellFormed case "title" is
  // sent first but described last. Within one field the items keep the order of their list.
  std::string out;
  auto add = [&](const std::string& item) { out += (out.empty() ? "" : " | ") + item; };
  for (auto& [name, files] : form.file) {
    for (auto& file : files) add(name + "[" + file->filename() + "]=" + FileOf(*file));
  }
  for (auto& [name, values] : form.value) {
    for (auto& value : values) add(name + "=" + value);
  }
  return out;
}

Request MakeRequest(std::string_view content_type, std::string_view query, BodyReader& body) {
  Request r;
  r.method = "POST";
  r.path = "/";
  r.query = std::string(query);
  // An empty type leaves the header out altogether, which is what the NoContentType case needs.
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  // The request keeps just a pointer, so the body reader must outlive the request and the parsing
  // that uses it.
  r.body = &body;
  return r;
}

// The form described, or the error message.
std::string Parse(std::string_view content_type, std::string_view query, std::string body,
                  std::vector<size_t> chunks, int64_t max_memory = kDefaultMaxMemory) {
  FakeBodyReader reader(std::move(body), std::move(chunks));
  Request r = MakeRequest(content_type, query, reader);
  auto form = RunTask(ParseMultipartForm(r, max_memory));
  if (!form) return form.error().message;
  // The prefix keeps an empty form apart from an error: a body without parts gives exactly "form:
  // ".
  return "form: " + Describe(**form);
}

struct ParseCase {
  // Also becomes the suffix of the generated test's name, so it must be unique among the cases and
  // made of letters, digits and underscores.
  std::string name;
  std::string content_type;
  std::string query;
  std::string body;
  std::string want;  // "form: ..." as Describe gives it, or the error message
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of a dump of its fields.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseMultipartFormTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMultipartFormTest, SameOutcomeForEveryChunking) {
  const ParseCase& c = GetParam();
  for (const auto& chunks : kChunkings) {
    // Adds the chunk sizes to a failure message, since the loop runs the same case several times.
    SCOPED_TRACE(::testing::PrintToString(chunks));
    EXPECT_EQ(Parse(c.content_type, c.query, c.body, chunks), c.want);
  }
}

// In WellFormed, the query a=1&b=x+y%21 is valid, yet its values are missing from the expected
// text: the form holds what the body sent. Parts that are not form-data or have no disposition are
// skipped without an error. A body that ends too soon gives the same EOF error whether it stops in
// the preamble, the headers, the data or right after a delimiter, but a closing "--" without a
// line end is accepted, as the quoted-boundary case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMultipartFormTest,
    ::testing::Values(
        ParseCase{"WellFormed", std::string(kType), "a=1&b=x+y%21",
                  "preamble line\r\n-- not a boundary\r\n"
                  "--XyZ-boundary \t\r\n"
                  "Content-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\nworld\r\n" +
                      // A delimiter look-alike inside the data: followed by "X",
                      // or not at the start of a line.
                      Part("form-data; name=\"file\"; filename=\"a \\\"b\\\".html\"",
                           "<html>\r\n--XyZ-boundaryX --XyZ-boundary</html>") +
                      Close() + "epilogue\r\n",
                  "form: file[a \"b\".html]=<html>\r\n--XyZ-boundaryX --XyZ-boundary</html> | "
                  "title=hello\r\nworld"},
        ParseCase{"CaseInsensitiveNamesAndQuotedBoundary",
                  "Multipart/Form-Data; Charset=utf-8; BOUNDARY=\"a:b c\"", "",
                  "--a:b c\r\ncontent-DISPOSITION: Form-Data; NAME=file; FileName=x.html\r\n"
                  "Content-Type: text/html\r\n\r\nX\r\n--a:b c--",
                  "form: file[x.html]=X"},
        ParseCase{"LineFeedsOnly", std::string(kType), "",
                  "--XyZ-boundary\nContent-Disposition: form-data; name=\"file\"; "
                  "filename=\"f\"\n\nab\r\nc\n--XyZ-boundary--\n",
                  "form: file[f]=ab\r\nc"},
        ParseCase{"EmptyFileFoldedHeaderAndUnnamedParts", std::string(kType), "",
                  Part("attachment; name=\"skipped\"", "x") + Part("", "no disposition") +
                      "--XyZ-boundary\r\nContent-Disposition: form-data;\r\n name=\"file\";"
                      " filename=\"e.html\"\r\n\r\n\r\n" +
                      Part("form-data; name=\"v\"", "1") + Part("form-data; name=\"v\"", "2") +
                      Close(),
                  "form: file[e.html]= | v=1 | v=2"},
        ParseCase{"NoParts", std::string(kType), "", Close(), "form: "},
        ParseCase{"NoContentType", "", "", Close(), std::string(kNotMultipart)},
        ParseCase{"OtherType", "application/x-www-form-urlencoded", "", "a=b",
                  std::string(kNotMultipart)},
        ParseCase{"MixedIsNotForm", "multipart/mixed; boundary=XyZ-boundary", "", Close(),
                  std::string(kNotMultipart)},
        ParseCase{"UnparsableType", "multipart/form-data; boundary", "", Close(),
                  std::string(kNotMultipart)},
        ParseCase{"NoBoundary", "multipart/form-data; charset=utf-8", "", Close(),
                  std::string(kNoBoundary)},
        ParseCase{"EmptyBoundary", "multipart/form-data; boundary=\"\"", "", Close(),
                  std::string(kNoBoundary)},
        ParseCase{"EmptyBody", std::string(kType), "", "", std::string(kEof)},
        ParseCase{"OnlyPreamble", std::string(kType), "", "just text\r\n", std::string(kEof)},
        ParseCase{"EndsInHeaders", std::string(kType), "",
                  "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"file\"",
                  std::string(kEof)},
        ParseCase{"EndsInData", std::string(kType), "",
                  "--XyZ-boundary\r\n\r\nsome data\r\n--XyZ-bou", std::string(kEof)},
        ParseCase{"EndsAfterDelimiter", std::string(kType), "",
                  "--XyZ-boundary\r\n\r\nsome data\r\n--XyZ-boundary", std::string(kEof)},
        ParseCase{"BadDelimiterLine", std::string(kType), "",
                  Part("form-data; name=\"v\"", "1") + "--XyZ-boundary-x\r\n",
                  "multipart: NextPart: expecting a new Part; got line \"--XyZ-boundary-x\\r\\n\""},
        ParseCase{"MalformedHeader", std::string(kType), "",
                  "--XyZ-boundary\r\nno colon here\r\n\r\nx\r\n" + Close(),
                  "multipart: NextPart: malformed MIME header line: \"no colon here\""},
        ParseCase{"HugeHeaderSection", std::string(kType), "",
                  "--XyZ-boundary\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n" + Close(),
                  std::string(kTooLarge)},
        // The query is parsed first, so its error wins over a wrong Content-Type.
        ParseCase{"SemicolonInQuery", "text/plain", "a=1;b=2", "",
                  "invalid semicolon separator in query"},
        ParseCase{"BadEscapeInQuery", std::string(kType), "a=%zz&b=1", Close(),
                  "invalid URL escape \"%zz\""},
        ParseCase{"ShortEscapeInQuery", std::string(kType), "a=%4", Close(),
                  "invalid URL escape \"%4\""}),
    [](const auto& test) { return test.param.name; });

TEST(ParseMultipartForm, PartCountIsLimited) {
  // Tries both sides of the limit: exactly kMaxFormParts parts must parse, and one more must fail.
  // The values are empty, so the failure comes from the count and not from the size of the
  // contents.
  for (int parts : {kMaxFormParts, kMaxFormParts + 1}) {
    std::string body;
    for (int i = 0; i < parts; ++i) body += Part("form-data; name=\"v\"", "");
    body += Close();
    std::string got = Parse(kType, "", body, {});
    if (parts <= kMaxFormParts) {
      EXPECT_TRUE(got.starts_with("form: v= | v=")) << parts;
    } else {
      EXPECT_EQ(got, kTooLarge) << parts;
    }
  }
}

TEST(ParseMultipartForm, ValuesShareTheBudgetPlusTenMegabytes) {
  // With no budget for files, the field name and value may use exactly 10 MiB.
  const size_t room = static_cast<size_t>(kMaxValueBytesBeyondBudget);
  // The one-byte name "v" counts too: with room - 1 bytes of value the sum is exactly room and
  // fits, while with room bytes it is one over.
  for (size_t value_size : {room - 1, room}) {
    std::string body = Part("form-data; name=\"v\"", std::string(value_size, 'x')) + Close();
    std::string got = Parse(kType, "", body, {}, 0);
    // Compares two conditions, so the smaller value must be accepted as well as the larger one
    // refused.
    EXPECT_EQ(got == kTooLarge, value_size == room) << value_size;
  }
  // Files held in memory count too: a 64-byte budget keeps both files in
  // memory, which with their names use 68 bytes, leaving 10 MiB - 4 for "v".
  for (size_t value_size : {room - 5, room - 4}) {
    std::string body = Part("form-data; name=\"f\"; filename=\"a\"", std::string(40, 'a')) +
                       Part("form-data; name=\"f\"; filename=\"b\"", std::string(24, 'b')) +
                       Part("form-data; name=\"v\"", std::string(value_size, 'x')) + Close();
    std::string got = Parse(kType, "", body, {}, 64);
    EXPECT_EQ(got == kTooLarge, value_size == room - 4) << value_size;
  }
}

TEST(ParseMediaType, Cases) {
  struct Case {
    std::string value;
    std::string want;  // type and params as "type;name=value", or the error
  };
  // A backslash is dropped before a quote but kept before an ordinary letter, so a Windows path in
  // a file name comes through whole. Spaces around "=" and a trailing semicolon are accepted.
  // Parameter names are lowered before they are compared, which makes c and C duplicates.
  const std::vector<Case> cases = {
      {"text/HTML", "text/html"},
      {"form-data; name=\"a;b\"; filename=\"C:\\dir\\x.html\"",
       "form-data;filename=C:\\dir\\x.html;name=a;b"},
      {"a/b ; Q = \"x\\\"y\" ;", "a/b;q=x\"y"},
      {"", "mime: no media type"},
      {"a/", "mime: expected token after slash"},
      {"a b", "mime: expected slash after first token"},
      {"a/b c", "mime: unexpected content after media subtype"},
      {"a/b; c", "mime: invalid media parameter"},
      {"a/b; c=\"open", "mime: invalid media parameter"},
      {"a/b; c=1; C=2", "mime: duplicate parameter name"},
  };
  for (const Case& c : cases) {
    Result<MediaType> media = ParseMediaType(c.value);
    std::string got;
    if (!media) {
      got = media.error().message;
    } else {
      got = media->type;
      // Prints parameters in the container's order, which is by name and not as written: filename
      // comes before name in the second case.
      for (const auto& [name, value] : media->params) got += ";" + name + "=" + value;
    }
    EXPECT_EQ(got, c.want) << c.value;
  }
}

// Open descriptors of this process that point into `folder`.
int OpenFilesIn(const fs::path& folder) {
  // Goes through the links in /proc/self/fd, because a file without a name can't be found by
  // listing its folder. On Linux the link of such a file still begins with the path of the folder
  // it was opened in.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The overload with an error code doesn't throw, so an entry whose link can't be read is left
    // out of the count.
    fs::path target = fs::read_symlink(entry.path(), ec);
    // The added slash keeps out neighbours with a longer name: multipart_test.12 must not match
    // files in multipart_test.123.
    if (!ec && target.string().starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

// Points the system temporary folder at a folder of the test's own.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel processes apart. The path has to be worked out
    // before TMPDIR is changed, since temp_directory_path reads that variable.
    folder_ = fs::temp_directory_path() / ("multipart_test." + std::to_string(::getpid()));
    fs::create_directories(folder_);
    // Copies the value into a string, because the pointer from getenv may not outlast the setenv
    // below. The optional stays empty when TMPDIR was not set, so TearDown can tell that from a
    // TMPDIR set to an empty string.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Also removes the named files that tests write here, such as "copy" and "small".
    fs::remove_all(folder_);
  }
  // Sees names and not open files, so tests pair it with OpenFilesIn to notice a descriptor left
  // open.
  bool FolderEmpty() const { return fs::is_empty(folder_); }

  fs::path folder_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TempFolderTest, FilesBeyondTheBudgetGoToUnnamedTemporaryFiles) {
  const std::string big(1 << 20, 'z');
  // Against a budget of 100 bytes, "a" takes 60 and stays in memory, "b" needs 60 of the remaining
  // 40, and "c" is 1 MiB.
  std::string body = Part("form-data; name=\"file\"; filename=\"a\"", std::string(60, 'a')) +
                     Part("form-data; name=\"file\"; filename=\"b\"", std::string(60, 'b')) +
                     Part("form-data; name=\"other\"; filename=\"c\"", big) + Close();
  {
    // The form lives in this inner block, so the checks after it show that destroying the form
    // closes both temporary files.
    FakeBodyReader reader(body, {1000, 4096, 3});
    Request r = MakeRequest(kType, "", reader);
    auto form = RunTask(ParseMultipartForm(r, 100));
    ASSERT_TRUE(form) << form.error().message;
    auto& files = (*form)->file;
    // Stops the test on a wrong count, as the indexing below would otherwise go past the end of
    // the vector.
    ASSERT_EQ(files["file"].size(), 2u);
    ASSERT_EQ(files["other"].size(), 1u);
    MultipartFile& a = *files["file"][0];
    MultipartFile& b = *files["file"][1];  // 40 bytes of budget left: too big
    MultipartFile& c = *files["other"][0];
    EXPECT_TRUE(a.in_memory());
    EXPECT_FALSE(b.in_memory());
    EXPECT_FALSE(c.in_memory());
    // Compares addresses: First must give the very object in the list.
    EXPECT_EQ((*form)->First("file"), &a);
    EXPECT_EQ(FileOf(b), std::string(60, 'b'));
    EXPECT_EQ(c.size(), big.size());
    // Compared with == so that a failure doesn't print a megabyte of text.
    EXPECT_TRUE(FileOf(c) == big);
    // The temporary files are open but have no name in the folder.
    EXPECT_EQ(OpenFilesIn(folder_), 2);
    EXPECT_TRUE(FolderEmpty());
  }
  EXPECT_EQ(OpenFilesIn(folder_), 0);
  EXPECT_TRUE(FolderEmpty());
}

TEST_F(TempFolderTest, ClientGoneMidwayLeavesNothingBehind) {
  std::string body =
      Part("form-data; name=\"file\"; filename=\"a\"", std::string(200000, 'a')) + Close();
  // The connection breaks 10,000 bytes before the end of the body. Far more than the 1,000-byte
  // budget has arrived by then, so the failure comes while the file is already too large for
  // memory.
  FakeBodyReader reader(body, {4096}, body.size() - 10000);
  Request r = MakeRequest(kType, "", reader);
  auto form = RunTask(ParseMultipartForm(r, 1000));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "connection reset by peer");
  // Checked while the failed result is still in scope, so the descriptor must be closed by the
  // time parsing returns.
  EXPECT_EQ(OpenFilesIn(folder_), 0);
  EXPECT_TRUE(FolderEmpty());
}

// The forms of all uploads share one budget for the files they keep in
// memory: while others hold it, a file that fits its own form's budget goes
// to disk all the same, and a file in memory holds its share until it goes.
TEST_F(TempFolderTest, FilesOfAllFormsShareOneMemoryBudget) {
  const std::string contents = "0123456789";
  // The file is moved out and outlives the reader and the request, which end with this call. On an
  // error it returns null, and the caller's ASSERT_NE stops the test.
  auto parse = [&] {
    FakeBodyReader reader(Part("form-data; name=\"file\"; filename=\"f\"", contents) + Close());
    Request r = MakeRequest(kType, "", reader);
    auto file = RunTask(FormFile(r, "file", 1000));
    EXPECT_TRUE(file) << file.error().message;
    return file ? std::move(*file) : nullptr;
  };
  // The total covers the whole process, so later checks are made against this starting value and
  // not against zero.
  const uint64_t before = UploadMemory::Total();
  {
    UploadMemory others;
    // Leaves 9 bytes of the shared budget for a 10-byte file: the total becomes the budget - 10 +
    // 1. The form's own limit of 1000 would have allowed the file, so the shared budget is what
    // sends it to disk.
    ASSERT_TRUE(others.Take(kUploadsMemoryBudget - before - contents.size() + 1));
    auto spilled = parse();
    ASSERT_NE(spilled, nullptr);
    EXPECT_FALSE(spilled->in_memory());
  }
  // The block above has ended and "others" has given its share back, so the same upload now fits
  // in memory.
  auto kept = parse();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->in_memory());
  EXPECT_EQ(UploadMemory::Total(), before + contents.size());
  // Destroying the file is what returns its 10 bytes to the shared budget.
  kept.reset();
  EXPECT_EQ(UploadMemory::Total(), before);
}

TEST_F(TempFolderTest, ReadRewindAndCopyAlikeInMemoryAndOnDisk) {
  const std::string contents = "0123456789abcdefghij";
  // A limit of 1000 keeps the 20 bytes in memory and a limit of 0 forces them to disk; the rest of
  // the loop must not notice the difference.
  for (int64_t max_memory : {int64_t{1000}, int64_t{0}}) {
    SCOPED_TRACE(max_memory);
    FakeBodyReader reader(Part("form-data; name=\"file\"; filename=\"f\"", contents) + Close());
    Request r = MakeRequest(kType, "", reader);
    auto file = RunTask(FormFile(r, "file", max_memory));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->in_memory(), max_memory > 0);

    char head[8] = {};
    ASSERT_EQ((*file)->Read(head).value(), 8u);
    EXPECT_EQ(std::string_view(head, 8), "01234567");
    // Without this the copy below would start at byte 8 and write 12 bytes instead of 20.
    ASSERT_TRUE((*file)->Rewind());

    fs::path copy = folder_ / "copy";
    // Both rounds use the same path, so O_TRUNC clears what the first one wrote.
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ((*file)->CopyTo(fd, copy.string()).value(), contents.size());
    ::close(fd);
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents);
    // Read and CopyTo share one position.
    EXPECT_EQ((*file)->Read(head).value(), 0u);  // the copy read to the end
  }
}

TEST_F(TempFolderTest, LargeFileKeepsItsBytesInMemoryAndWhenMovedToDisk) {
  // Larger than the blocks a file gathers in, sent in reads of odd sizes.
  std::string contents(3 * 1024 * 1024 + 123, ' ');
  // The pattern repeats after 251 bytes, which doesn't divide a power of two, so a block that is
  // lost, doubled or swapped changes the contents.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 % 251);
  const std::string body = Part("form-data; name=\"file\"; filename=\"f\"", contents) + Close();
  struct Case {
    const char* name;
    int64_t max_memory;
    bool in_memory;
  };
  // The contents are 123 bytes over 3 MiB: the 8 MiB limit holds them, while the 2 MiB limit is
  // crossed partway, when data has already been gathered in memory.
  for (const Case& c : {Case{"fits", 8 << 20, true}, Case{"moves_after_two_mib", 2 << 20, false}}) {
    SCOPED_TRACE(c.name);
    FakeBodyReader reader(body, {4093, 70001});
    Request r = MakeRequest(kType, "", reader);
    auto file = RunTask(FormFile(r, "file", c.max_memory));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->in_memory(), c.in_memory);
    EXPECT_EQ((*file)->size(), contents.size());
    // One byte longer than the contents, so a file that gives back too much shows up as a longer
    // result. With an exact fit, the last read would get an empty span and hide the surplus.
    std::string read(contents.size() + 1, '\0');
    size_t got = 0;
    for (size_t n; (n = (*file)->Read(std::span(read).subspan(got)).value()) > 0;) got += n;
    read.resize(got);
    EXPECT_TRUE(read == contents) << "the bytes read back differ";
  }
}

TEST_F(TempFolderTest, DelimiterLookAlikesAtEveryOffsetOfALargeFile) {
  // Beginnings of the delimiter, and whole ones followed by a byte that
  // does not end a part, spread so that they fall across every kind of
  // edge: reads, blocks passed on, and the buffer's end.
  const std::vector<std::string> look_alikes = {"\r\n--XyZ-boundaryX", "\r\n--XyZ-bou", "\r",
                                                "\r\n--XyZ-boundary_\r\n", "\r\n-"};
  std::string contents;
  // Builds at least 2.5 MiB. The filler grows by one letter a round, so the look-alikes drift
  // across the offsets: round 0 puts one at the very start of the data, round 1 puts "b" before
  // the next, round 2 "cc".
  for (size_t i = 0; contents.size() < (5 << 19); ++i) {
    contents.append(std::string(i % 4099, static_cast<char>('a' + i % 26)));
    contents.append(look_alikes[i % look_alikes.size()]);
  }
  const std::string body = Part("form-data; name=\"file\"; filename=\"f\"", contents) + Close();
  for (const auto& chunks : std::vector<std::vector<size_t>>{{}, {4093, 70001}, {1, 511, 3}}) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    FakeBodyReader reader(body, chunks);
    Request r = MakeRequest(kType, "", reader);
    // The 1 MiB limit is below the size of the contents, so look-alikes pass through both the part
    // gathered in memory and the part that follows the move to disk.
    auto file = RunTask(FormFile(r, "file", 1 << 20));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->size(), contents.size());
    std::string read(contents.size() + 1, '\0');
    size_t got = 0;
    for (size_t n; (n = (*file)->Read(std::span(read).subspan(got)).value()) > 0;) got += n;
    read.resize(got);
    EXPECT_TRUE(read == contents) << "the bytes read back differ";
  }
}

TEST(ParseMultipartForm, BoundaryLongerThanTheReadBuffer) {
  // 1,310,727 bytes, a little over 1.25 MiB.
  const std::string boundary((5 << 18) + 7, 'b');
  const std::string type = "multipart/form-data; boundary=" + boundary;
  // The file's data ends in a line end, two dashes and one "b", which is how the delimiter starts,
  // and the real delimiter follows at once. The parser has to hand those bytes over as data and
  // still find the delimiter after them.
  const std::string body = "preamble\r\n" +
                           Part("form-data; name=\"file\"; filename=\"f\"", "x\r\n--b", boundary) +
                           Part("form-data; name=\"v\"", "1", boundary) + Close(boundary);
  for (const auto& chunks : std::vector<std::vector<size_t>>{{}, {4093, 70001}}) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    EXPECT_EQ(Parse(type, "", body, chunks), "form: file[f]=x\r\n--b | v=1");
  }
}

TEST_F(TempFolderTest, CopyFromDiskGoesOnFromTheCurrentByteIntoAnyTarget) {
  std::string contents(20000, ' ');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 23);
  FakeBodyReader reader(Part("form-data; name=\"file\"; filename=\"f\"", contents) + Close());
  Request r = MakeRequest(kType, "", reader);
  // A limit of 0 puts the file on disk, which the copies below are about.
  auto file = RunTask(FormFile(r, "file", 0));
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_FALSE((*file)->in_memory());
  auto fileText = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Into a file: what follows the bytes already read.
  char head[8] = {};
  ASSERT_EQ((*file)->Read(head).value(), 8u);
  fs::path copy = folder_ / "copy";
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Copying starts at byte 8, where Read stopped, and gives 19,992 bytes.
  EXPECT_EQ((*file)->CopyTo(fd, copy.string()).value(), contents.size() - 8);
  ::close(fd);
  EXPECT_EQ(fileText(copy), contents.substr(8));

  // Into a pipe, which copy_file_range does not take.
  ASSERT_TRUE((*file)->Rewind());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Nothing reads the pipe until CopyTo has returned, so it must hold all 20,000 bytes or the
  // write would block forever. The call returns the capacity really set, which is required to be
  // at least 32,768.
  ASSERT_GE(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 16), 1 << 15);
  EXPECT_EQ((*file)->CopyTo(pipe_fds[1], "pipe").value(), contents.size());
  ::close(pipe_fds[1]);
  std::string piped;
  char piece[4096];
  // Ends when read returns 0, which happens because the write end was closed first; with it open,
  // the loop would wait for more data.
  for (ssize_t n; (n = ::read(pipe_fds[0], piece, sizeof piece)) > 0;) piped.append(piece, n);
  ::close(pipe_fds[0]);
  EXPECT_EQ(piped, contents);

  // Into a file that cannot grow past 4 KiB, as on a full disk: the write
  // error is reported, after the bytes that fitted.
  ASSERT_TRUE((*file)->Rewind());
  fs::path small = folder_ / "small";
  fd = ::open(small.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. When the signal
  // is ignored, the write fails with an error instead, and that error is what the test looks for.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Starts from the old limits so that the hard limit stays as it was; lowering just the soft one
  // lets the process raise it again afterwards.
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit and the signal handler hold for the whole process, so both are put back before the
  // outcome is checked and a failed check can't leave them changed.
  auto copied = (*file)->CopyTo(fd, small.string());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ::close(fd);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "write " + small.string() + ": file too large");
  // A failed copy leaves what it has written in the target; removing that is up to the caller.
  EXPECT_EQ(fileText(small), contents.substr(0, 4096));
}

TEST(FormFile, FindsTheFirstFileOfTheField) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the file's name and contents, or the error
  };
  // A field without a file name, or with an empty one, is not a file. Field names are compared
  // with case, so "File" doesn't answer for "file". The last body lacks its closing delimiter, and
  // that error is returned even though the wanted part was sent in full.
  const std::vector<Case> cases = {
      {"first of two",
       Part("form-data; name=\"file\"; filename=\"1\"", "one") +
           Part("form-data; name=\"file\"; filename=\"2\"", "two") + Close(),
       "1:one"},
      {"no file name", Part("form-data; name=\"file\"", "<html>") + Close(), "http: no such file"},
      {"empty file name", Part("form-data; name=\"file\"; filename=\"\"", "<html>") + Close(),
       "http: no such file"},
      {"other field", Part("form-data; name=\"page\"; filename=\"p\"", "<html>") + Close(),
       "http: no such file"},
      {"field name case", Part("form-data; name=\"File\"; filename=\"p\"", "<html>") + Close(),
       "http: no such file"},
      {"malformed", Part("form-data; name=\"file\"; filename=\"p\"", "<html>"), std::string(kEof)},
  };
  for (const Case& c : cases) {
    FakeBodyReader reader(c.body);
    Request r = MakeRequest(kType, "", reader);
    auto file = RunTask(FormFile(r, "file", kDefaultMaxMemory));
    // The success text "1:one" and an error message share one string, so one comparison covers
    // both outcomes.
    EXPECT_EQ(file ? (*file)->filename() + ":" + FileOf(**file) : file.error().message, c.want)
        << c.name;
  }
}

TEST(FormFile, WrongContentTypeFailsWithoutReadingTheBody) {
  FakeBodyReader reader(Close());
  Request r = MakeRequest("text/html", "", reader);
  auto file = RunTask(FormFile(r, "file", kDefaultMaxMemory));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, kNotMultipart);
  // A count of zero shows that the type is checked before the body is touched, so a wrong request
  // is refused without waiting for its upload.
  EXPECT_EQ(reader.reads(), 0u);
}

}  // namespace
}  // namespace web
