/*
 * Checks canonicalize against a real folder with links in it, and the component comparisons
 * against plain text. The fixture builds a fresh tree for each of its tests, and expected paths
 * are made from the canonical scratch folder, so they can be compared as strings.
 */
#include "os/paths.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "os/testing/temp_folder.hpp"

namespace corvel::os {
namespace {

namespace fs = std::filesystem;

// A temporary folder: real/file, link -> real, dangling -> missing, loop -> loop.
class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "real");
    std::ofstream(root_ / "real" / "file") << "x";
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    // A link that names itself never resolves, so realpath gives up with an error that is not a
    // missing file.
    fs::create_symlink(root_ / "loop", root_ / "loop");
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  os::testing::TempFolder scratch_{"corvel-paths"};
  // Initialised from scratch_, so it has to be declared after it.
  const fs::path root_ = scratch_.path();
};

TEST_F(PathFixture, ResolvesLinksAndDots) {
  EXPECT_EQ(canonicalize(at("link/file")), at("real/file"));
  EXPECT_EQ(canonicalize(at("real/./../link//file")), at("real/file"));
  EXPECT_EQ(canonicalize(at("link")), at("real"));
}

// The NUL row gives its length, 6, because a plain literal would end at the NUL. Cut there, the
// path would name the existing folder real and resolve.
TEST_F(PathFixture, ReportsTheKindOfFailure) {
  const struct {
    std::string path;
    ErrorKind kind;
  } cases[] = {
      {at("absent"), ErrorKind::NotFound},
      {at("dangling"), ErrorKind::NotFound},
      {at("real/file/below"), ErrorKind::NotADirectory},
      {at("loop"), ErrorKind::Other},
      {at("real") + std::string("\0/file", 6), ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto result = canonicalize(c.path);
    // Stops the test here on a success, since the lines below read error(), which exists only on
    // failure.
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path << ": " << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
  }
}

// The row "/a" in "/" holds because the root is a component of its own; "a/b" in "/a" fails at
// that same first component.
TEST(PathComponents, WithinAndSameCompareWholeComponents) {
  const struct {
    const char* child;
    const char* root;
    bool within;
    bool same;
  } cases[] = {
      {"/a/b", "/a/b", true, true},    {"/a/b/", "/a//b", true, true},  {"/a/./b", "/a/b", true, true},
      {"/a/b/c", "/a/b", true, false}, {"/a/bc", "/a/b", false, false}, {"/a", "/a/b", false, false},
      {"/", "/", true, true},          {"/a", "/", true, false},        {"a/b", "/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within(c.child, c.root), c.within) << c.child << " in " << c.root;
    EXPECT_EQ(same_path(c.child, c.root), c.same) << c.child << " vs " << c.root;
  }
}

}  // namespace
}  // namespace corvel::os
