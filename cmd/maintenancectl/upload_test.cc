/*
 * Checks the parts of the upload command that need no service: taking the token from text, writing
 * the request head, resolving redirects, telling which pages move the /src/ folder, and opening
 * page files. The token and redirect checks run from tables, one test for each row, while the
 * PageFile tests write real files into a temporary tree. Expected messages are compared in full,
 * so a change of wording in the code, or in the refusal text it shares with the service, has to be
 * made here too.
 */
#include "cmd/maintenancectl/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "maintenance/version.h"
#include "tests/support/assets_tree.h"

namespace maintenance::ctl {
namespace {

namespace fs = std::filesystem;

// One row of the token table. A row with an `error` expects a failure with exactly that message,
// and its `token` is not looked at.
struct TokenCase {
  std::string name;
  std::string text;
  std::string token;  // expected, or empty when reading must fail
  std::string error;
};

// GoogleTest finds this by argument type and shows a failing row by its name instead of dumping
// the bytes of the struct.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenFromTextTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenFromTextTest, TakesTheFirstLine) {
  const TokenCase& c = GetParam();
  auto got = internal::tokenFromText(c.text, "t.txt");
  if (!c.error.empty()) {
    // Must hold before error() is read, so it ends the test on failure. The search below is for
    // "s3c", where the secrets in the table begin, so a message that quotes only part of one is
    // caught too.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
    // The token never shows in a message.
    EXPECT_EQ(got.error().message.find("s3c"), std::string::npos);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, c.token);
}

// The carriage return in "s3c\rret" is not at the end of its line, so it counts as a control
// character and not as part of the ending. 4097 is one byte over the limit. The names become part
// of the test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFromTextTest,
    testing::Values(
        TokenCase{"Bare", "s3cret", "s3cret", ""}, TokenCase{"LineFeed", "s3cret\n", "s3cret", ""},
        TokenCase{"CarriageReturnAndMore", "s3cret\r\nsecond line\n", "s3cret", ""},
        TokenCase{"InnerBlanksKept", "two words\n", "two words", ""},
        TokenCase{"Empty", "", "", "no token in t.txt: its first line is empty"},
        TokenCase{"EmptyFirstLine", "\ns3cret\n", "", "no token in t.txt: its first line is empty"},
        TokenCase{"ControlCharacter", "s3c\x01ret\n", "",
                  "the token in t.txt holds a control character, which cannot travel in a header"},
        TokenCase{"LoneCarriageReturn", "s3c\rret\n", "",
                  "the token in t.txt holds a control character, which cannot travel in a header"},
        TokenCase{"HoldsTheKeyword", "s3cret Bearer x\n", "",
                  "the token in t.txt holds \"Bearer \", so the service can never accept it"},
        TokenCase{"TooLong", std::string(4097, 'a'), "",
                  "the token in t.txt is longer than 4096 bytes"}),
    [](const auto& param) { return param.param.name; });

TEST(UploadHeadTest, AsksToContinueAndClosesAfterwards) {
  ServerUrl server{.host = "127.0.0.1", .port = "8000", .authority = "127.0.0.1:8000"};
  const std::string agent = "User-Agent: maintenancectl/" + std::string(Version) + "\r\n";
  // Compared as a whole, since the order of the lines and the closing blank line matter as much as
  // the values. The page's host stands in the path, while Host carries the server's own address.
  EXPECT_EQ(internal::uploadHead(server, {"shop.example", "maintenance", "it"}, "s3cret", "B", 42),
            "POST /shop.example/maintenance/it HTTP/1.1\r\n"
            "Host: 127.0.0.1:8000\r\n" +
                agent +
                "Authorization: Bearer s3cret\r\n"
                "Content-Type: multipart/form-data; boundary=B\r\n"
                "Content-Length: 42\r\n"
                "Expect: 100-continue\r\n"
                "Connection: close\r\n\r\n");
  // An empty language adds no segment and no trailing slash.
  EXPECT_TRUE(internal::uploadHead(server, {"standard", "index", ""}, "t", "B", 1)
                  .starts_with("POST /standard/index HTTP/1.1\r\n"));
}

// The pairs vary one thing at a time: the language makes no difference, while the standard folder
// or another page name turns the answer to false.
TEST(MovesSrcFolderTest, OnlyAHostsIndexPage) {
  EXPECT_TRUE(MovesSrcFolder({"shop.example", "index", ""}));
  EXPECT_TRUE(MovesSrcFolder({"shop.example", "index", "it"}));
  EXPECT_FALSE(MovesSrcFolder({"standard", "index", ""}));
  EXPECT_FALSE(MovesSrcFolder({"standard", "index", "it"}));
  EXPECT_FALSE(MovesSrcFolder({"shop.example", "maintenance", ""}));
  EXPECT_FALSE(MovesSrcFolder({"shop.example", "404", "it"}));
}

struct RedirectCase {
  std::string name;
  std::string from, location;
  std::string target;  // "" when the redirect leaves the host
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTargetTest : public testing::TestWithParam<RedirectCase> {};

// The service's own redirects of static paths are relative ("docs/", "./",
// "../x"); a browser resolves them against the path it asked for.
TEST_P(RedirectTargetTest, ResolvesAsABrowser) {
  const RedirectCase& c = GetParam();
  // No target is folded into "", so that the rows can hold a plain string.
  EXPECT_EQ(internal::redirectTarget(c.from, c.location).value_or(""), c.target);
}

// In QueryKept, "b?v=1#top" loses its fragment, "b" is joined to "/src/", and the query is put
// back at the end. IndexToItsFolder shows that cleaning "/src/docs/./" keeps the trailing slash,
// which tells a folder from a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTargetTest,
    testing::Values(RedirectCase{"AbsolutePath", "/src/a", "/src/b/", "/src/b/"},
                    RedirectCase{"IntoAFolder", "/src/docs", "docs/", "/src/docs/"},
                    RedirectCase{"IndexToItsFolder", "/src/docs/index.html", "./", "/src/docs/"},
                    RedirectCase{"OutOfAFolder", "/src/docs/", "../docs", "/src/docs"},
                    RedirectCase{"QueryKept", "/src/a", "b?v=1#top", "/src/b?v=1"},
                    RedirectCase{"QueryOnly", "/src/a", "?v=2", "/src/a?v=2"},
                    RedirectCase{"AnotherScheme", "/src/a", "https://shop.example/src/a", ""},
                    RedirectCase{"AnotherHost", "/src/a", "//cdn.example/src/a", ""},
                    RedirectCase{"NoLocation", "/src/a", "", ""}),
    [](const auto& param) { return param.param.name; });

// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class PageFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tree_.Write(name, content).string();
  }
  test_support::AssetsTree tree_;
  // Refers into `tree_`, so it has to be declared after it: members are initialised in the order
  // of their declaration.
  const fs::path& root_ = tree_.path();
};

TEST_F(PageFileTest, OpensHtmlAtItsStart) {
  std::string path = Write("p.html", "<!DOCTYPE html><p>back soon</p>");
  auto file = PageFile::Open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->size(), 31u);
  // The head read for the check after the upload leaves the position for the upload itself.
  EXPECT_EQ(file->ReadHead(9).value(), "<!DOCTYPE");
  // A limit beyond the end gives the 31 bytes there are, without filler.
  EXPECT_EQ(file->ReadHead(100).value(), "<!DOCTYPE html><p>back soon</p>");
  char first[2] = {};
  // Reads through the bare descriptor, after both ReadHead calls: getting "<!" shows that Open
  // went back to the start after its check and that ReadHead did not move the position.
  ASSERT_EQ(::read(file->fd(), first, 2), 2);
  EXPECT_EQ(std::string(first, 2), "<!");
}

TEST_F(PageFileTest, RefusesWhatTheServiceWouldRefuse) {
  const std::string empty = Write("empty.html", "");
  const std::string text = Write("notes.txt", "back soon");
  const std::string missing = (root_ / "missing.html").string();
  const std::string folder = root_.string();
  // A folder opens for reading without an error, so this case reaches the check of the file type,
  // whereas the missing file already fails in open().
  const std::pair<std::string, std::string> cases[] = {
      {empty, empty + ": the file is empty"},
      {text, text + ": The provided file format is not allowed. Please upload an .html file."},
      {missing, missing + ": no such file or directory"},
      {folder, folder + ": not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    auto file = PageFile::Open(path);
    ASSERT_FALSE(file.has_value()) << path;
    EXPECT_EQ(file.error().message, message);
  }
}

TEST_F(PageFileTest, JudgesTheFirst512BytesAsTheServiceDoes) {
  // The ">" that ends the tag as byte 512, then as byte 513 of a longer file.
  const std::string inside = Write("inside.html", std::string(506, ' ') + "<html><p>x</p>");
  // 506 blanks and the six characters of "<html>" make 512. With 507, the bytes that Open looks at
  // end in "<html", and a tag whose end is not seen does not count as HTML, although the blanks
  // before it are skipped.
  const std::string beyond = Write("beyond.html", std::string(507, ' ') + "<html><p>x</p>");
  EXPECT_TRUE(PageFile::Open(inside).has_value());
  auto refused = PageFile::Open(beyond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            beyond + ": The provided file format is not allowed. Please upload an .html file.");
}

}  // namespace
}  // namespace maintenance::ctl
