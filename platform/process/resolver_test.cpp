/*
 * Checks the search against real files in a temporary folder, and against the system's /usr/bin
 * where the exemption from the project rule matters. The fixture gives one name several forms, so
 * each wrong choice yields a different path. The last test covers the default folder order and
 * resolves through it.
 */
#include "process/resolver.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "os/testing/temp_folder.hpp"

namespace corvel::process {
namespace {

namespace fs = std::filesystem;

// Folders a/ b/ c/ and project/bin/ in a temporary folder. "tool" is a plain file in a/, an
// executable in b/ and c/, and a folder in d/; project/bin holds an executable "ls".
class ResolverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"a", "b", "c", "d/tool", "project/bin"}) fs::create_directories(root_ / folder);
    file(root_ / "a" / "tool", false);
    file(root_ / "b" / "tool", true);
    file(root_ / "c" / "tool", true);
    file(root_ / "project" / "bin" / "ls", true);
    // A second way into project/bin whose own path lies outside the project, so only
    // canonicalizing reveals it.
    fs::create_directory_symlink(root_ / "project" / "bin", root_ / "linkbin");
  }
  static void file(const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  os::testing::TempFolder scratch_{"corvel-resolve"};
  // Declared after `scratch_`, because members are initialized in declaration order and this one
  // reads it.
  const fs::path root_ = scratch_.path();
};

TEST_F(ResolverFixture, FirstExecutableRegularFileInOrderWins) {
  // a/tool lacks the execute bit and d/tool is a folder, so both are passed over; b/tool then wins
  // over c/tool by order alone.
  ProgramResolver resolver{.folders = {"b", "", at("a"), at("d"), at("b"), at("c")}};
  EXPECT_EQ(resolver.resolve("tool"), at("b/tool"));  // relative "b" and "" are never searched

  // With a trailing slash on the folder, a second one would give "c//tool" and fail the
  // comparison.
  resolver.folders = {at("c") + "/", at("b")};
  EXPECT_EQ(resolver.resolve("tool"), at("c/tool"));
}

TEST_F(ResolverFixture, SkipPredicatePassesOverCandidates) {
  ProgramResolver resolver{.folders = {at("b"), at("c")},
                           .skip = [&](const std::string& folder, const std::string&) { return folder == at("b"); }};
  EXPECT_EQ(resolver.resolve("tool"), at("c/tool"));
  // Refusing every candidate ends in the same error as finding none.
  resolver.skip = [](const std::string&, const std::string&) { return true; };
  EXPECT_EQ(resolver.resolve("tool").error().kind, ErrorKind::NotFound);
}

TEST_F(ResolverFixture, ProjectProgramsAreSkippedButSystemFoldersTrusted) {
  const std::string project = at("project");
  // The first two folders both lead to the project's "ls", one directly and one through the link,
  // so the search must reach the third.
  ProgramResolver resolver{.folders = {at("project/bin"), at("linkbin"), "/usr/bin"}, .skip = skip_inside(project)};
  EXPECT_EQ(resolver.resolve("ls"), "/usr/bin/ls");

  // With "/usr" as the root, /usr/bin lies inside it and passes only through the exemption, while
  // /usr/sbin has none.
  const auto skip = skip_inside("/usr");
  EXPECT_FALSE(skip("/usr/bin", "/usr/bin/ls"));
  EXPECT_FALSE(skip("/bin", "/bin/ls"));
  EXPECT_TRUE(skip("/usr/sbin", "/usr/sbin/nologin"));
  EXPECT_TRUE(skip(at("b"), at("b/absent")));  // cannot be resolved: not trusted
  EXPECT_FALSE(skip(at("b"), at("b/tool")));
}

TEST_F(ResolverFixture, NamesThatAreNotSearched) {
  const ProgramResolver resolver{.folders = {at("b")}};
  // Given back without looking at the disk, so the file need not exist.
  EXPECT_EQ(resolver.resolve("/opt/x/tool"), "/opt/x/tool");
  EXPECT_EQ(resolver.resolve("absent").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(resolver.resolve("").error().kind, ErrorKind::InvalidArgument);
  // The explicit length 5 keeps the NUL and the "ol" after it; a plain literal would stop at "to".
  EXPECT_EQ(resolver.resolve(std::string("to\0ol", 5)).error().kind, ErrorKind::InvalidArgument);
  const auto relative = resolver.resolve("sub/tool");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->front(), '/');
  EXPECT_TRUE(relative->ends_with("/sub/tool"));
}

TEST(DefaultSearchFolders, ChildPathOwnFolderSystemThenOwnPath) {
  const auto env = os::EnvSnapshot::from_entries({"PATH=/own/one:/own/two"});
  const auto own = own_program_folder();
  ASSERT_FALSE(own.empty());
  // Ties the folder to the running test program, which must be named process_test.
  EXPECT_TRUE(fs::exists(fs::path(own) / "process_test"));
  // "rel" stays in the list, as relative folders are dropped only by `resolve`.
  const std::vector<std::string> expected{"/child/one", "rel", own, "/usr/bin", "/bin", "/own/one", "/own/two"};
  EXPECT_EQ(default_search_folders("/child/one:rel", env), expected);

  // The empty child path becomes one empty entry, which the search must pass over.
  const ProgramResolver resolver{.folders = default_search_folders("", os::EnvSnapshot())};
  EXPECT_EQ(resolver.resolve("env"), "/usr/bin/env");
}

}  // namespace
}  // namespace corvel::process
