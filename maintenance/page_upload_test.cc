/*
 * Drives the upload endpoint in process, with a fake request body and a real temporary assets
 * folder, and compares whole replies and the files left on disk. An Upload describes one request,
 * Post runs the internal handler on it and flattens the answer into an Outcome, and Direct and
 * Plain build the two reply shapes to compare with. The fake content judge stands in for the real
 * sniffer except in the test that names it. The rules for host, page and language are also tested
 * alone, without a request. Tests that change the process (TMPDIR, umask, file size limit) put it
 * back before they check results that could end the test.
 */
#include "maintenance/page_upload.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/page_upload_internal.h"
#include "tests/support/assets_tree.h"
#include "web/message/multipart.h"
#include "web/message/sniff.h"
#include "web/testing/fake_body_reader.h"

namespace maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "s3cret";
// The reply texts are spelled out again here, so a change of wording in the endpoint or its rules
// fails a test.
constexpr std::string_view kTokenText =
    "Error: invalid token. Please check that the token equals the obtained or entered token.";
constexpr std::string_view kPathText =
    "Error: invalid request. Please provide the host and the pagename in the url.";
constexpr std::string_view kHostText =
    "The host name is not valid. Please insert a valid domain name or 'standard'.";
constexpr std::string_view kPageText =
    "The page name is not valid. Please insert a valid page name included in 404, 500, 502, "
    "maintenance or 'index'.";
constexpr std::string_view kLanguageText =
    "The language is not valid. Please insert a valid two letter code or leave it empty.";
constexpr std::string_view kDone = "Upload successfully completed.";
// In the order in which the reply's header fields are listed, because Post joins them in that
// order and the comparison is exact.
constexpr std::string_view kPlainHeaders =
    "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";

const std::vector<std::string> kErrorPages = {"404", "500", "502", "maintenance"};

// What the fake content judge was last shown.
std::string last_sniffed;

// Judges content starting with "<html" as HTML, and remembers what it saw.
std::string_view FakeSniff(std::string_view data) {
  // A copy, because the view points into a buffer that is gone once the handler has returned.
  last_sniffed = std::string(data);
  return data.starts_with("<html") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
}

// A body with one part. The boundary B must match the default content type of Upload, and contents
// holding a line that starts with "--B" would end the part early.
std::string Form(std::string_view contents,
                 std::string_view disposition = "form-data; name=\"file\"; filename=\"p.html\"") {
  return "--B\r\nContent-Disposition: " + std::string(disposition) +
         "\r\nContent-Type: text/html\r\n\r\n" + std::string(contents) + "\r\n--B--\r\n";
}

// One request, by default a valid one that stores "<html>page" as shop.example/index.html. A test
// names just the fields it changes; designated initializers must keep the order of declaration
// here.
struct Upload {
  std::string path = "/shop.example/index";
  // One entry for each Authorization header sent; an empty list sends none.
  std::vector<std::string> authorization = {"Bearer " + std::string(kToken)};
  std::string body = Form("<html>page");
  std::string content_type = "multipart/form-data; boundary=B";
  std::optional<size_t> fail_after = std::nullopt;
  // A budget smaller than the file makes the form keep it on disk, which takes storePage through
  // Adopt instead of straight to the copy.
  int64_t max_memory = web::kDefaultMaxMemory;
  Sniffer sniff = FakeSniff;
};

struct Outcome {
  std::string reply;  // status, header lines, blank line, body
  size_t body_reads = 0;
};

// A file that cannot be opened reads as "", so a comparison with non-empty text also proves that
// the file exists.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Everything in `folder`, by name.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

class PageUploadTest : public ::testing::Test {
 protected:
  // This is why "standard" shows up in a listing of the assets folder even when no test uploaded
  // to it.
  void SetUp() override { tree_.MakeFolder("standard"); }

  Outcome Post(const Upload& u) {
    web::FakeBodyReader body(u.body, {3, 100, 17}, u.fail_after);
    web::Request r;
    r.method = "POST";
    r.path = u.path;
    for (const auto& value : u.authorization) r.headers.Add("Authorization", value);
    // An empty content type leaves the header out altogether instead of sending an empty value.
    if (!u.content_type.empty()) r.headers.Add("Content-Type", u.content_type);
    r.body = &body;
    Config config{
        .AssetsFolderPath = assets_.string(),
        .StandardFolderName = "standard",
        .ErrorPageNames = kErrorPages,
        .IsOnUpdateMode = true,
        .Token = std::string(kToken),
    };
    web::ResponseWriter w;
    // The handler takes the writer, request and config by reference, so all of them, and the body
    // the request points to, must outlive this call.
    web::RunTask(internal::handlePageUpload(w, r, config, u.sniff, u.max_memory));
    Outcome out;
    // A success becomes "200", an empty line and the text: with no header fields, the two line
    // breaks follow each other directly. Any header added to a reply therefore shows up as a
    // difference.
    out.reply = std::to_string(w.status()) + "\n";
    for (const auto& [name, value] : w.header().fields()) out.reply += name + ": " + value + "\n";
    out.reply += "\n";
    for (const auto& piece : w.body()) out.reply += std::get<std::string>(piece);
    out.body_reads = body.reads();
    return out;
  }

  // The reply of a handler that writes status and body itself: no header fields and no line break
  // after the text.
  static std::string Direct(int status, std::string_view body) {
    return std::to_string(status) + "\n\n" + std::string(body);
  }
  // The reply of web::PlainError: the two text headers, and a line break after the message.
  static std::string Plain(int status, std::string_view message) {
    return std::to_string(status) + "\n" + std::string(kPlainHeaders) + "\n" +
           std::string(message) + "\n";
  }

  // Must stay above assets_, which binds to this object's path; members are initialized in order
  // of declaration.
  test_support::AssetsTree tree_;
  const fs::path& assets_ = tree_.path();
};

struct CheckCase {
  std::string name;
  page target;
  std::string_view want;  // "" when valid
};

// Found by GoogleTest through the argument's type; a failure then shows the case's name instead of
// its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckUploadRequestTest : public ::testing::TestWithParam<CheckCase> {};

// Here the message comes bare; the handler puts "Error: invalid request." in front of it.
TEST_P(CheckUploadRequestTest, GivesTheFirstFailedTest) {
  const CheckCase& c = GetParam();
  web::Result<void> checked = checkUploadRequest(c.target, kErrorPages);
  EXPECT_EQ(checked ? "" : checked.error().message, c.want);
}

// The longest host label accepted, and below it the shortest one refused for its length.
const std::string kLabel65(65, 'a');
const std::string kLabel66(66, 'a');

// HostBeforePage breaks all three rules and gets the host text, and PageBeforeLanguage breaks two
// and gets the page text, which fixes the order host, page, language. The names become part of the
// test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUploadRequestTest,
    ::testing::Values(CheckCase{"Standard", {"standard", "maintenance", "de"}, ""},
                      CheckCase{"Localhost", {"localhost", "index", ""}, ""},
                      CheckCase{"Address", {"10.0.0.1", "404", ""}, ""},
                      CheckCase{"HyphensInside", {"a-b.c--d.e1", "500", "it"}, ""},
                      CheckCase{"Label65", {kLabel65 + ".example", "502", ""}, ""},
                      CheckCase{"Label66", {kLabel66 + ".example", "502", ""}, kHostText},
                      CheckCase{"LastLabel66", {"example." + kLabel66, "502", ""}, kHostText},
                      CheckCase{"UpperCase", {"Shop.example", "index", ""}, kHostText},
                      CheckCase{"Port", {"shop.example:8000", "index", ""}, kHostText},
                      CheckCase{"LeadingHyphen", {"-shop.example", "index", ""}, kHostText},
                      CheckCase{"TrailingHyphen", {"shop-.example", "index", ""}, kHostText},
                      CheckCase{"EmptyLabel", {"shop..example", "index", ""}, kHostText},
                      CheckCase{"TrailingDot", {"shop.example.", "index", ""}, kHostText},
                      CheckCase{"DotDot", {"..", "index", ""}, kHostText},
                      CheckCase{"EmptyHost", {"", "index", ""}, kHostText},
                      CheckCase{"HostBeforePage", {"Bad", "about", "EN"}, kHostText},
                      CheckCase{"EmptyPage", {"shop.example", "", ""}, kPageText},
                      CheckCase{"UnknownPage", {"shop.example", "about", ""}, kPageText},
                      CheckCase{"PageCase", {"shop.example", "Index", ""}, kPageText},
                      CheckCase{"PageBeforeLanguage", {"shop.example", "about", "EN"}, kPageText},
                      CheckCase{"UpperLanguage", {"shop.example", "index", "EN"}, kLanguageText},
                      CheckCase{"LongLanguage", {"shop.example", "index", "eng"}, kLanguageText},
                      CheckCase{"ShortLanguage", {"shop.example", "index", "e"}, kLanguageText}),
    [](const auto& test) { return test.param.name; });

TEST_F(PageUploadTest, TokenIsTheTextAfterTheFirstBearer) {
  struct Case {
    std::string name;
    std::vector<std::string> authorization;
    bool accepted;
  };
  // hasToken cuts at the first "Bearer " and again at the next. "Bearer s3cretBearer junk" thus
  // yields "s3cret" and passes, while "Bearer  s3cret" yields " s3cret", seven characters against
  // six, and fails.
  const std::vector<Case> cases = {
      {"absent", {}, false},
      {"lower-case keyword", {"bearer s3cret"}, false},
      {"wrong token", {"Bearer s3cres"}, false},
      {"longer token", {"Bearer s3cret2"}, false},
      {"two blanks", {"Bearer  s3cret"}, false},
      {"no keyword", {"s3cret"}, false},
      {"text before", {"Basic xBearer s3cret"}, true},
      {"second bearer", {"Bearer s3cretBearer junk"}, true},
      {"first header counts", {"Bearer nope", "Bearer s3cret"}, false},
      {"first header counts, good first", {"Bearer s3cret", "Bearer nope"}, true},
  };
  for (const Case& c : cases) {
    Outcome out = Post({.authorization = c.authorization});
    if (c.accepted) {
      EXPECT_EQ(out.reply, Direct(200, kDone)) << c.name;
    } else {
      EXPECT_EQ(out.reply, Direct(401, kTokenText)) << c.name;
      // A refusal comes before the form is parsed, so not one read of the body may have happened.
      EXPECT_EQ(out.body_reads, 0u) << c.name;
    }
  }
  // The token is checked before the path.
  EXPECT_EQ(Post({.path = "/", .authorization = {"Bearer nope"}}).reply, Direct(401, kTokenText));
}

TEST_F(PageUploadTest, TargetComesFromThePath) {
  struct Case {
    std::string path;
    std::string reply;
    std::string stored;  // the page file written, relative to the assets folder
  };
  const std::string invalid = "Error: invalid request.";
  // "/" gives one empty segment, too few for a target. "/shop.example/" gives two, the second
  // empty, so it gets past pageFromPath and fails on the page name instead. "/shop.example/index/"
  // has an empty third segment, which means no language, and segments after the third are ignored.
  const std::vector<Case> cases = {
      {"/", Direct(400, kPathText), ""},
      {"/shop.example", Direct(400, kPathText), ""},
      {"/shop.example/", Direct(400, invalid + std::string(kPageText)), ""},
      {"/Shop.example/index", Direct(400, invalid + std::string(kHostText)), ""},
      {"/shop.example/index/EN", Direct(400, invalid + std::string(kLanguageText)), ""},
      {"/shop.example/index/", Direct(200, kDone), "shop.example/index.html"},
      {"/shop.example/index/it/x/y", Direct(200, kDone), "shop.example/index.it.html"},
      {"/shop.example/maintenance/it", Direct(200, kDone), "shop.example/maintenance.it.html"},
      {"/standard/maintenance/de", Direct(200, kDone), "standard/maintenance.de.html"},
  };
  for (const Case& c : cases) {
    Outcome out = Post({.path = c.path});
    EXPECT_EQ(out.reply, c.reply) << c.path;
    if (c.stored.empty()) {
      EXPECT_EQ(out.body_reads, 0u) << c.path;
    } else {
      EXPECT_EQ(FileText(assets_ / c.stored), "<html>page") << c.path;
    }
  }
  // Refused hosts leave no folder behind, since the folder is made after the target has been
  // checked.
  EXPECT_EQ(Listing(assets_), (std::vector<std::string>{"shop.example", "standard"}));
}

// None of these errors carries a system error code, so the handler answers 400, even for the
// connection that breaks off in the middle of the file.
TEST_F(PageUploadTest, FormFailuresArePlainErrors) {
  struct Case {
    std::string name;
    Upload upload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not multipart",
       {.content_type = "text/plain"},
       "request Content-Type isn't multipart/form-data"},
      {"no content type", {.content_type = ""}, "request Content-Type isn't multipart/form-data"},
      {"no boundary",
       {.content_type = "multipart/form-data"},
       "no multipart boundary param in Content-Type"},
      {"no file name", {.body = Form("<html>", "form-data; name=\"file\"")}, "http: no such file"},
      {"truncated", {.body = "--B\r\n\r\n<html>"}, "multipart: NextPart: EOF"},
      {"client gone",
       {.body = Form(std::string(5000, 'x')), .fail_after = 3000},
       "connection reset by peer"},
  };
  // An old page in place shows that a failed form neither changes it nor leaves a temporary file
  // beside it.
  WriteFile(assets_ / "shop.example/index.html", "old page");
  for (const Case& c : cases) {
    EXPECT_EQ(Post(c.upload).reply, Plain(400, c.message)) << c.name;
  }
  EXPECT_EQ(FileText(assets_ / "shop.example/index.html"), "old page");
  EXPECT_EQ(Listing(assets_ / "shop.example"), std::vector<std::string>{"index.html"});
}

TEST_F(PageUploadTest, StoresTheFileByteForByte) {
  // Large enough to go through the form's temporary file with a small budget.
  std::string contents = "<html>";
  // Adds each number followed by CR, LF, NUL or 0xFF in turn: "0\r", "1\n", "2\0", "3\xff", "4\r".
  // Text-mode writing or C string handling would damage such contents.
  for (int i = 0; contents.size() < 300000; ++i)
    contents += std::to_string(i) + "\r\n\0\xff"[i % 4];
  EXPECT_EQ(Post({.body = Form(contents), .max_memory = 1024}).reply, Direct(200, kDone));
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
  EXPECT_TRUE(FileText(assets_ / "shop.example/index.html") == contents);

  // The temporary file on another file system than the page is copied, not moved.
  struct stat shm, assets;
  // Runs only where /dev/shm is a different file system from the assets folder. A link cannot
  // cross file systems, so Adopt gives null and storePage falls back to Create and CopyTo.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(assets_.c_str(), &assets) == 0 &&
      shm.st_dev != assets.st_dev) {
    const char* old_tmpdir = std::getenv("TMPDIR");
    // Copied first, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    std::string other = contents + "<p>again</p>";
    // EXPECT and not ASSERT: a failure here must not skip the lines that restore TMPDIR.
    EXPECT_EQ(Post({.body = Form(other), .max_memory = 1024}).reply, Direct(200, kDone));
    if (old_tmpdir) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(FileText(assets_ / "shop.example/index.html") == other);
  }

  // A shorter page over a longer one leaves exactly the new bytes.
  EXPECT_EQ(Post({.body = Form("<html>short")}).reply, Direct(200, kDone));
  EXPECT_EQ(FileText(assets_ / "shop.example/index.html"), "<html>short");
  EXPECT_EQ(Listing(assets_ / "shop.example"), std::vector<std::string>{"index.html"});
}

TEST_F(PageUploadTest, SniffsTheFirst512BytesZeroFilled) {
  Post({.body = Form("<html>x")});
  // "<html>x" is 7 bytes, so 505 zero bytes follow. The handler passes on just the bytes it read;
  // the padding is added after that, before the judge is called.
  EXPECT_EQ(last_sniffed, "<html>x" + std::string(512 - 7, '\0'));
  const std::string long_page = "<html>" + std::string(600, 'y');
  Post({.body = Form(long_page)});
  EXPECT_EQ(last_sniffed, long_page.substr(0, 512));
  // The judge saw 512 of the 606 bytes, yet the whole page is stored: the handler must rewind the
  // file between sniffing and copying.
  EXPECT_EQ(FileText(assets_ / "shop.example/index.html"), long_page);
}

// The host folder is made before the file's first read, so it stays behind when that read finds
// nothing; no page file has been started by then.
TEST_F(PageUploadTest, EmptyFileLeavesTheHostFolderAndNoPage) {
  EXPECT_EQ(Post({.path = "/empty.example/index", .body = Form("")}).reply, Plain(500, "EOF"));
  EXPECT_TRUE(fs::is_directory(assets_ / "empty.example"));
  EXPECT_TRUE(Listing(assets_ / "empty.example").empty());
}

TEST_F(PageUploadTest, RejectedContentLeavesTheOldPage) {
  WriteFile(assets_ / "shop.example/index.html", "old page");
  EXPECT_EQ(Post({.body = Form("plain text")}).reply,
            Plain(400, "The provided file format is not allowed. Please upload an .html file."));
  EXPECT_EQ(FileText(assets_ / "shop.example/index.html"), "old page");
  EXPECT_EQ(Listing(assets_ / "shop.example"), std::vector<std::string>{"index.html"});
}

TEST_F(PageUploadTest, FailedCopyLeavesTheOldPageAndNoStrayFile) {
  WriteFile(assets_ / "shop.example/index.html", "old page");
  // A file size limit makes the copy fail part way, as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which would kill the test process; when it is ignored,
  // the write fails with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers the soft limit alone, since a process without privileges could not raise the hard limit
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Outcome out = Post({.body = Form("<html>" + std::string(20000, 'n'))});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  // The message names the page and not the hidden temporary file, because storePage hands CopyTo
  // the path of the target.
  EXPECT_EQ(out.reply, Plain(500, "write " + (assets_ / "shop.example/index.html").string() +
                                      ": file too large"));
  EXPECT_EQ(FileText(assets_ / "shop.example/index.html"), "old page");
  EXPECT_EQ(Listing(assets_ / "shop.example"), std::vector<std::string>{"index.html"});
}

TEST_F(PageUploadTest, NewFolderAndPageGetTheUsualModes) {
  // A page held in memory is written out; one the form kept in its
  // temporary file is moved into place, and must get the same mode.
  for (int64_t max_memory : {web::kDefaultMaxMemory, int64_t{16}}) {
    SCOPED_TRACE(max_memory);
    // The folder must be made anew in each round, or its mode would be left over from the round
    // before.
    fs::remove_all(assets_ / "mode.example");
    // With this mask a folder made with 0777 gets 0750 and a file made with 0666 gets 0640, the
    // modes checked below.
    mode_t old_mask = ::umask(027);
    Outcome out = Post({.path = "/mode.example/index",
                        .body = Form("<html>" + std::string(4096, 'm')),
                        .max_memory = max_memory});
    ::umask(old_mask);
    EXPECT_EQ(out.reply, Direct(200, kDone));
    struct stat st;
    ASSERT_EQ(::stat((assets_ / "mode.example").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((assets_ / "mode.example/index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A page moved into place was linked under a temporary name first; a count of one shows that
    // no second name is left.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(FileText(assets_ / "mode.example/index.html"), "<html>" + std::string(4096, 'm'));
    EXPECT_EQ(Listing(assets_ / "mode.example"), std::vector<std::string>{"index.html"});
  }
}

// The host name is valid, so the request gets as far as making the folder, and the failure counts
// as the server's: 500.
TEST_F(PageUploadTest, HostFolderThatCannotBeMade) {
  WriteFile(assets_ / "file.example", "a file where the folder should be");
  EXPECT_EQ(Post({.path = "/file.example/index"}).reply,
            Plain(500, "mkdir " + (assets_ / "file.example").string() + ": not a directory"));
}

TEST_F(PageUploadTest, OnlyHtmlByTheRealSniffer) {
  if (web::DetectContentType("<html>").find("text/html") == std::string_view::npos) {
    GTEST_SKIP() << "content sniffing does not recognise HTML in this build";
  }
  struct Case {
    std::string name;
    std::string contents;
    bool accepted;
  };
  // The sniffing rules skip leading blanks and ignore case, but want a blank or ">" right after
  // the tag name, so "<html\n" is not HTML. A byte-order mark makes the content plain text,
  // whatever follows it.
  const std::vector<Case> cases = {
      {"doctype after blank lines", "\r\n\n \t<!DOCTYPE html><p>x", true},
      {"mixed-case tag", "<HtMl><p>x", true},
      {"byte-order mark", "\xEF\xBB\xBF<html>", false},
      {"xml", "<?xml version=\"1.0\"?><html/>", false},
      {"plain text", "just text", false},
      {"tag then line break", "<html\n<p>x", false},
  };
  for (const Case& c : cases) {
    // Written again for each case, because an accepted one has replaced it.
    WriteFile(assets_ / "shop.example/index.html", "old page");
    Outcome out = Post({.body = Form(c.contents), .sniff = web::DetectContentType});
    EXPECT_EQ(out.reply.substr(0, 3), c.accepted ? "200" : "400") << c.name;
    EXPECT_EQ(FileText(assets_ / "shop.example/index.html"), c.accepted ? c.contents : "old page")
        << c.name;
  }
}

// Covers the public overload, which fills in the real sniffer and the default memory budget.
// Setting the token alone is enough, since it is checked before any other field of the config is
// used.
TEST(PageUpload, PublicEndpointRefusesWithoutReadingTheBody) {
  web::FakeBodyReader body(Form("<html>"));
  web::Request r;
  r.method = "POST";
  r.path = "/shop.example/index";
  r.headers.Add("Authorization", "Bearer wrong");
  r.body = &body;
  web::ResponseWriter w;
  Config config;
  config.Token = "right";
  web::RunTask(handlePageUpload(w, r, config));
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(std::get<std::string>(w.body().at(0)), kTokenText);
  EXPECT_EQ(body.reads(), 0u);
}

}  // namespace
}  // namespace maintenance
