/*
 * Builds a uniquely named folder tree on disk for a test and clears it away when the object's life
 * ends. The constructor fixes path_, and the methods that take a relative path join it to that
 * folder. Making files, folders and links reports trouble as a failure of the current test, while
 * cleanup and removal swallow errors.
 */
#include "tests/support/assets_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

AssetsTree::AssetsTree() {
  std::string pattern = (fs::temp_directory_path() / "maintenance-test-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so after the call pattern holds the real
  // folder name that path_ takes.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
  }
  path_ = pattern;
}

AssetsTree::~AssetsTree() {
  std::error_code ec;
  // A folder without the owner's rights could not be emptied; links are
  // left alone, as their targets may lie outside the tree.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The loop body runs before increment descends into the entry, so a locked folder has its rights
  // back by the time it is opened.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path AssetsTree::Write(std::string_view relative, std::string_view content) const {
  fs::path target = path_ / relative;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // If the parent folders could not be made, the file does not open, and the expectation below
  // reports it.
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(file.good()) << "cannot write " << target;
  return target;
}

fs::path AssetsTree::MakeFolder(std::string_view relative) const {
  fs::path target = path_ / relative;
  std::error_code ec;
  fs::create_directories(target, ec);
  EXPECT_FALSE(ec) << "cannot make " << target << ": " << ec.message();
  return target;
}

fs::path AssetsTree::Link(std::string_view relative, const fs::path& target) const {
  fs::path link = path_ / relative;
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::create_symlink(target, link, ec);
  EXPECT_FALSE(ec) << "cannot link " << link << " to " << target << ": " << ec.message();
  return link;
}

void AssetsTree::Remove(std::string_view relative) const {
  std::error_code ec;
  fs::remove_all(path_ / relative, ec);
}

std::string AssetsTree::Read(std::string_view relative) const {
  std::ifstream file(path_ / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace test_support
