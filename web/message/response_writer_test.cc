#include "web/message/response_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kServerError = "500 Internal Server Error\n";

struct FramingCase {
  const char* name;
  int status;                         // 0: none written
  std::optional<std::string> length;  // the handler's Content-Length
  std::string body;
  bool head_only;
  int want_status;
  std::optional<std::string> want_length;  // nullopt: no Content-Length
  uint64_t want_body_size;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FinishFramingTest : public testing::TestWithParam<FramingCase> {};

// The length sent is the body's, except where no body may follow the head.
TEST_P(FinishFramingTest, SetsTheLengthItsStatusAllows) {
  const FramingCase& c = GetParam();
  ResponseWriter w;
  w.header().Set("Content-Type", "text/css");
  if (c.length) w.header().Set("Content-Length", *c.length);
  if (c.status != 0) w.WriteHeader(c.status);
  w.Write(c.body);
  w.Finish(c.head_only);
  EXPECT_EQ(w.status(), c.want_status);
  if (c.want_length) {
    EXPECT_EQ(w.header().Get("Content-Length"), *c.want_length);
  } else {
    EXPECT_FALSE(w.header().Has("Content-Length"));
  }
  EXPECT_EQ(w.body_size(), c.want_body_size);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FinishFramingTest,
    testing::Values(
        FramingCase{"length_of_the_body", 0, {}, "abc", false, 200, "3", 3},
        FramingCase{"empty_body", 200, {}, "", false, 200, "0", 0},
        FramingCase{"wrong_length_mended", 200, "100", "ab", false, 200, "2", 2},
        FramingCase{"head_keeps_the_handlers_length", 200, "100", "", true, 200, "100", 0},
        FramingCase{"head_gets_the_body_size", 200, {}, "abcd", true, 200, "4", 4},
        FramingCase{"no_content_has_no_length_and_no_body", 204, "5", "x", false, 204, {}, 0},
        FramingCase{"informational_has_no_length", 103, "5", "", false, 103, {}, 0},
        FramingCase{"not_modified_keeps_a_length", 304, "10", "abc", false, 304, "10", 0},
        FramingCase{"not_modified_gets_none", 304, {}, "", false, 304, {}, 0},
        FramingCase{"status_below_100_is_a_server_error", 99, {}, "abc", false, 500, "26", 26},
        FramingCase{"status_of_four_digits_is_a_server_error", 1000, "3", "abc", true, 500, "26",
                    26}),
    [](const auto& p) { return std::string(p.param.name); });

// An unnamed temporary file holding `content`.
std::shared_ptr<const File> TempFile(std::string_view content) {
  int fd = ::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return std::make_shared<const File>(fd, "body");
}

TEST(FinishSniffTest, SniffsTheFirstBytesAcrossPieces) {
  // The markup starts in memory and goes on in a file, from an offset.
  ResponseWriter w;
  w.Write("  <ht");
  w.WriteFile(TempFile("xxml><p>hi</p>"), 2, 12);
  w.Finish();
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header().Get("Content-Length"), "17");

  // A type the handler set is kept.
  ResponseWriter typed;
  typed.header().Set("Content-Type", "text/css");
  typed.WriteFile(TempFile("<html>"), 0, 6);
  typed.Finish();
  EXPECT_EQ(typed.header().Get("Content-Type"), "text/css");
}

TEST(FinishSniffTest, SniffsWhatAShrunkFileStillHolds) {
  // The range was taken when the file was longer; sniffing judges the bytes
  // that remain, and the bytes of the pieces after it are not taken in.
  auto file = TempFile("\x89PNG\r\n\x1a\n");
  ResponseWriter w;
  w.WriteFile(file, 0, 600);
  w.Write("<html>");
  auto type = SniffContentType(w.body());
  ASSERT_TRUE(type) << type.error().message;
  EXPECT_EQ(*type, "image/png");
}

TEST(FinishSniffTest, AFileThatCannotBeReadIsAServerError) {
  // A directory opens, but reading it fails.
  const std::string path = fs::temp_directory_path().string();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto folder = std::make_shared<const File>(fd, path);
  ResponseWriter w;
  w.header().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  w.WriteFile(folder, 0, 10);

  auto type = SniffContentType(w.body());
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message, "read " + path + ": is a directory");

  // Nothing of the reply that could not be read goes out.
  w.Finish();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header().Get("Content-Type"), kPlain);
  EXPECT_FALSE(w.header().Has("Last-Modified"));
  EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(kServerError.size()));
  ASSERT_EQ(w.body().size(), 1u);
  EXPECT_EQ(std::get<std::string>(w.body()[0]), kServerError);
}

}  // namespace
}  // namespace web
