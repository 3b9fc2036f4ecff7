// A temporary folder tree for a test's files: an assets folder with its
// page folders, or any folder a test writes in. It is made under the
// temporary folder (TMPDIR, else /tmp) when constructed and removed with
// everything in it when destroyed. Every path is absolute; the working
// directory never changes. Used by one thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

class AssetsTree {
 public:
  // Makes an empty folder "maintenance-test-XXXXXX". Throws std::system_error
  // when it cannot, which fails the test that was setting it up.
  AssetsTree();
  // Gives the owner back every right a test took away, then removes the tree.
  ~AssetsTree();
  AssetsTree(const AssetsTree&) = delete;
  AssetsTree& operator=(const AssetsTree&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes `content` at `relative`, making the folders above it and replacing
  // what was there. Returns the file's absolute path; fails the current test
  // when the file cannot be written.
  std::filesystem::path Write(std::string_view relative, std::string_view content) const;
  // Makes the folder `relative` and the folders above it; returns its absolute path.
  std::filesystem::path MakeFolder(std::string_view relative) const;
  // Makes a symbolic link at `relative` that reads `target` (absolute, or
  // relative to the link's folder), making the folders above it. Returns the
  // link's absolute path; fails the current test when it cannot be made.
  std::filesystem::path Link(std::string_view relative, const std::filesystem::path& target) const;
  // Removes `relative` and everything under it; a missing entry is no error.
  void Remove(std::string_view relative) const;
  // The bytes of the file `relative`, or "" when it cannot be read.
  std::string Read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
