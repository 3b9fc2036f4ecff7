// The server confined to its assets folder: a path-handling fault that leads
// out of the folder (a link in src, a page or a host folder that is a link,
// an upload into a folder that links out, a link into the temporary folder
// of uploads) reaches nothing outside, while links within the folder, and
// uploads, still work.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "sandbox-token";
constexpr std::string_view kDone = "Upload successfully completed.";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kOffLine =
    "sandbox: turned off by MAINTENANCE_SANDBOX=off; links leading out of the assets folder are "
    "followed\n";

// The Landlock ABI of the running kernel, 0 without Landlock.
int LandlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::string GetPath(const std::string& path) { return Get(path, "example.test"); }

std::string FileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// <root>/assets is served; <root>/outside must stay out of the server's
// reach; <root>/temp is its temporary folder. Links in the assets folder
// lead out of it, as a fault in handling paths would.
class Tree {
 public:
  Tree() {
    for (const char* page : {"index", "404", "500", "502", "maintenance"}) {
      root_.Write(std::string("assets/standard/") + page + ".html",
                  std::string("standard ") + page + "\n");
    }
    root_.Write("assets/standard/src/style.css", "standard css\n");
    root_.Write("outside/secret.css", "secret\n");
    root_.Write("outside/index.html", "outside index\n");
    fs::create_directories(outside() / "up");
    fs::create_directories(temp());
    const fs::path assets = root_.path() / "assets";
    fs::create_symlink(outside() / "secret.css", assets / "standard/src/linked.css");
    fs::create_directory_symlink(outside(), assets / "standard/src/out");
    fs::create_symlink("style.css", assets / "standard/src/inside.css");
    fs::create_directories(assets / "shop.example");
    fs::create_symlink(outside() / "index.html", assets / "shop.example/index.html");
    fs::create_directory_symlink(outside(), assets / "linked.example");
    fs::create_directory_symlink(outside() / "up", assets / "up.example");
  }

  std::string assets() const { return (root_.path() / "assets").string(); }
  fs::path outside() const { return root_.path() / "outside"; }
  fs::path temp() const { return root_.path() / "temp"; }

  // Starts the server over the tree with MAINTENANCE_SANDBOX set to `setting`.
  std::unique_ptr<Server> Start(bool update_mode, const std::string& setting = "on",
                                const fs::path& temp_folder = {}) const {
    std::vector<std::string> args;
    if (update_mode) args = {"-u", "-t", std::string(kToken)};
    const fs::path tmp = temp_folder.empty() ? temp() : temp_folder;
    return Server::Start(
        assets(), args,
        StartOptions{.environment = {{"TMPDIR", tmp.string()}, {"MAINTENANCE_SANDBOX", setting}}});
  }

 private:
  AssetsTree root_{false};
};

struct ReadCase {
  std::string name;
  std::string request;
  int status;
  std::string body;

  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ConfinedReads : public ::testing::TestWithParam<ReadCase> {
 protected:
  static void SetUpTestSuite() {
    if (LandlockAbi() == 0) return;
    tree_ = new Tree();
    serving_ = tree_->Start(false).release();
    updating_ = tree_->Start(true).release();
  }
  static void TearDownTestSuite() {
    delete serving_;
    delete updating_;
    delete tree_;
  }
  void SetUp() override {
    if (LandlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock: nothing is confined";
    ASSERT_NE(serving_, nullptr);
    ASSERT_NE(updating_, nullptr);
  }
  static Tree* tree_;
  static Server* serving_;
  static Server* updating_;
};
Tree* ConfinedReads::tree_ = nullptr;
Server* ConfinedReads::serving_ = nullptr;
Server* ConfinedReads::updating_ = nullptr;

// The same reply with and without update mode, whose wider rights (the
// temporary folder) must not reach outside either.
TEST_P(ConfinedReads, AnswerAsForAMissingFileOrFollowWithinTheFolder) {
  const ReadCase& c = GetParam();
  for (Server* server : {serving_, updating_}) {
    Response response = Exchange(server->port(), c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(server->WaitExit(0ms), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ConfinedReads,
    testing::Values(
        ReadCase{"FileLinkInSrcLeadingOut", GetPath("/src/linked.css"), 404,
                 std::string(kNotFound)},
        ReadCase{"FolderLinkInSrcLeadingOut", GetPath("/src/out/secret.css"), 404,
                 std::string(kNotFound)},
        ReadCase{"FolderLinkInSrcLeadingOutAsFolder", GetPath("/src/out/"), 404,
                 std::string(kNotFound)},
        ReadCase{"LinkWithinTheFolder", GetPath("/src/inside.css"), 200, "standard css\n"},
        // A page that is a link out is passed over as a missing page is.
        ReadCase{"PageLinkLeadingOut", Get("/", "shop.example"), 200, "standard index\n"},
        ReadCase{"HostFolderLinkLeadingOut", Get("/", "linked.example"), 200, "standard index\n"}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

// Every thread of the server is confined: no_new_privs is set with the
// Landlock domain, before the first serving thread starts. The kernel's
// missing features, if any, are named in one line.
TEST_F(ConfinedReads, EveryThreadIsConfinedAndMissingFeaturesAreSaidOnce) {
  for (Server* server : {serving_, updating_}) {
    // The port takes connections from the moment it listens; an answer
    // shows that serving, and so the sandbox, has begun.
    ASSERT_EQ(Exchange(server->port(), GetPath("/")).status, 200);
    int threads = 0;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(server->pid()) + "/task")) {
      ++threads;
      EXPECT_NE(FileText(task.path() / "status").find("\nNoNewPrivs:\t1\n"), std::string::npos)
          << task.path();
    }
    EXPECT_GT(threads, 0);
    const std::string err = server->Stderr();
    if (LandlockAbi() >= 5) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("sandbox: this kernel cannot restrict ", 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
  }
}

// An upload into a host folder that is a link out of the assets folder,
// held in memory or received into a temporary file: refused, and nothing
// is written outside or left behind.
TEST_F(ConfinedReads, UploadIntoAFolderLinkingOutWritesNothingOutside) {
  for (size_t size : {size_t{1} << 10, size_t{40} << 20}) {
    Response response =
        Exchange(updating_->port(),
                 UploadRequest("/up.example/index", kToken, "<html>" + std::string(size, 'u')));
    EXPECT_EQ(response.status, 500) << size;
    EXPECT_EQ(response.body,
              "open " + tree_->assets() + "/up.example/index.html: permission denied\n")
        << size;
  }
  EXPECT_EQ(ListTree(tree_->outside()),
            (std::vector<std::string>{"index.html", "secret.css", "up"}));
  EXPECT_EQ(FileText(tree_->outside() / "secret.css"), "secret\n");
  EXPECT_EQ(ListTree(tree_->temp()), std::vector<std::string>{});
  EXPECT_EQ(updating_->WaitExit(0ms), -1);
}

// Where the temporary folder of an update instance is, always outside its
// assets folder.
enum class TempPlace {
  kBesideTheAssets,      // on the assets' file system: large uploads are moved in
  kOnAnotherFileSystem,  // /dev/shm: they are copied
  kAboveTheAssets,       // a folder that holds the assets folder, as TMPDIR=/ would
};

struct UploadCase {
  std::string name;
  TempPlace place;

  friend void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }
};

// The names directly in `folder`, where a named temporary file would stay.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An update instance under the sandbox whose temporary folder holds a file
// of its own, which links in the assets folder lead to: the temporary
// folder is reached only to take uploads, never to serve what is there.
class ConfinedUploads : public ::testing::TestWithParam<UploadCase> {
 protected:
  void SetUp() override {
    if (LandlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock: nothing is confined";
    switch (GetParam().place) {
      case TempPlace::kBesideTheAssets:
        temp_ = tree_.temp();
        break;
      case TempPlace::kAboveTheAssets:
        temp_ = tree_.temp().parent_path();
        break;
      case TempPlace::kOnAnotherFileSystem: {
        const fs::path parent = "/dev/shm";
        struct stat there, here;
        if (::stat(parent.c_str(), &there) != 0 || ::stat(tree_.temp().c_str(), &here) != 0 ||
            there.st_dev == here.st_dev) {
          GTEST_SKIP() << parent << " is missing or on the assets' file system";
        }
        const char* old = std::getenv("TMPDIR");
        const std::string saved = old ? old : "";
        ::setenv("TMPDIR", parent.c_str(), 1);
        other_ = std::make_unique<TempDir>();
        old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
        temp_ = other_->path();
        break;
      }
    }
    std::ofstream(temp_ / "held.css") << kHeld;
    const fs::path src = fs::path(tree_.assets()) / "standard/src";
    fs::create_symlink(temp_ / "held.css", src / "temp.css");
    fs::create_directory_symlink(temp_, src / "temp");
    names_ = NamesIn(temp_);
    server_ = tree_.Start(true, "on", temp_);
    ASSERT_NE(server_, nullptr);
  }

  static constexpr std::string_view kHeld = "held in the temporary folder\n";
  Tree tree_;
  std::unique_ptr<TempDir> other_;
  fs::path temp_;
  std::vector<std::string> names_;  // in the temporary folder before the start
  std::unique_ptr<Server> server_;
};

TEST_P(ConfinedUploads, LinksIntoTheTemporaryFolderAreNotFollowed) {
  // Before and after a large upload has used the temporary folder.
  for (bool uploaded : {false, true}) {
    if (uploaded) {
      ASSERT_EQ(Exchange(server_->port(), UploadRequest("/new.example/index", kToken,
                                                        "<html>" + std::string(40 << 20, 'p')))
                    .body,
                kDone);
    }
    // The last leads out of the assets folder, and into the temporary
    // folder when that holds the tree.
    for (const char* target : {"/src/temp.css", "/src/temp/held.css", "/src/linked.css"}) {
      Response response = Exchange(server_->port(), GetPath(target));
      EXPECT_EQ(response.status, 404) << target << (uploaded ? " after an upload" : "");
      EXPECT_EQ(response.body, kNotFound) << target;
      EXPECT_EQ(response.raw.find(kHeld), std::string::npos) << target;
      EXPECT_EQ(response.raw.find("secret"), std::string::npos) << target;
    }
  }
  EXPECT_EQ(FileText(temp_ / "held.css"), kHeld);
  EXPECT_EQ(server_->WaitExit(0ms), -1);
}

// Uploads held in memory and received into a temporary file: moved into
// place from the assets' file system, copied from another.
TEST_P(ConfinedUploads, StillStorePagesWhole) {
  for (size_t size : {size_t{1} << 10, size_t{40} << 20}) {
    const std::string page = "<!DOCTYPE html>" + std::string(size, 'p');
    Response response =
        Exchange(server_->port(), UploadRequest("/new.example/index", kToken, page));
    EXPECT_EQ(response.status, 200) << size;
    EXPECT_EQ(response.body, kDone) << size;
    EXPECT_TRUE(FileText(fs::path(tree_.assets()) / "new.example/index.html") == page) << size;
    EXPECT_EQ(Exchange(server_->port(), Get("/", "new.example")).body.size(), page.size()) << size;
  }
  EXPECT_EQ(ListTree(fs::path(tree_.assets()) / "new.example"),
            std::vector<std::string>{"index.html"});
  EXPECT_EQ(NamesIn(temp_), names_);
  EXPECT_EQ(server_->WaitExit(0ms), -1);
}

INSTANTIATE_TEST_SUITE_P(
    TemporaryFolder, ConfinedUploads,
    testing::Values(UploadCase{"OnTheAssetsFileSystem", TempPlace::kBesideTheAssets},
                    UploadCase{"OnAnotherFileSystem", TempPlace::kOnAnotherFileSystem},
                    UploadCase{"AboveTheAssetsFolder", TempPlace::kAboveTheAssets}),
    [](const ::testing::TestParamInfo<UploadCase>& p) { return p.param.name; });

// With MAINTENANCE_SANDBOX=off, links leading out are followed again, on any kernel.
TEST(SandboxOff, FollowsLinksLeadingOut) {
  Tree tree;
  auto server = tree.Start(false, "off");
  ASSERT_NE(server, nullptr);
  Response response = Exchange(server->port(), GetPath("/src/linked.css"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secret\n");
  EXPECT_EQ(Exchange(server->port(), Get("/", "shop.example")).body, "outside index\n");
  EXPECT_EQ(server->Stderr(), kOffLine);
}

// Any other setting is refused at start, before the banner and before
// anything is served, as a bad value of any other variable is.
TEST(SandboxOff, UnknownSettingEndsTheStart) {
  Tree tree;
  ::setenv("MAINTENANCE_SANDBOX", "no", 1);
  RunResult run = e2e::Run({"-l", "127.0.0.1:" + std::to_string(FreePort()), "-f", tree.assets()});
  ::unsetenv("MAINTENANCE_SANDBOX");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "") << "the banner came first";
  // The log line is lower-cased, as every log line is.
  EXPECT_NE(run.err.find("maintenance_sandbox must be \"on\" or \"off\", not \"no\""),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace e2e
