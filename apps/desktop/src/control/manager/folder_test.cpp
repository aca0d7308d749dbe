// The project-folder check against a real temporary tree with links.
#include <gtest/gtest.h>

#include "control/manager/session.hpp"
#include "control/manager/testing/fixture.hpp"
#include "control/rules/texts.hpp"

namespace corvel::control {
namespace {

using testing::TempTree;

// One row of the folder table. A row sets either `refusal` or `canonical` and leaves the other
// null; the test body branches on `refusal` and reads `canonical` only when that is null.
struct FolderCase {
  const char* name;
  const char* chosen;       // relative to the tree, or an absolute path
  const char* home;         // HOME relative to the tree; nullptr: unset
  const char* userprofile;  // USERPROFILE relative to the tree; nullptr: unset
  const char* refusal;      // nullptr: accepted
  const char* canonical;    // the accepted folder, relative to the tree
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failing
// parameter instead of its raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each row, so the rows do not share a tree and cannot affect
// each other through it.
class FolderTest : public ::testing::TestWithParam<FolderCase> {
 protected:
  FolderTest() {
    tree.folder("home/user/project/src");
    tree.folder("home/user2");
    tree.folder("win/profile");
    tree.file("home/user/notes.txt");
    // The link targets are absolute paths inside the temporary tree, so they resolve the same way
    // whatever the working directory is.
    tree.link("home/user/project-link", tree.root() / "home/user/project");
    tree.link("links/to-home", tree.root() / "home/user");
    tree.link("links/to-root", "/");
    // Nothing creates `nowhere`, which is what makes this link dangle; adding an entry of that
    // name would defeat the DanglingLink row.
    tree.link("links/dangling", tree.root() / "nowhere");
    tree.link("homelink", tree.root() / "home/user");
  }
  std::filesystem::path at(const char* relative) const {
    return relative[0] == '/' ? std::filesystem::path(relative) : tree.root() / relative;
  }
  TempTree tree;
};

TEST_P(FolderTest, ChecksTheCanonicalFolder) {
  const FolderCase& c = GetParam();
  std::map<std::string, std::string> env;
  // A null column leaves the variable out of the map altogether, so the row tests an unset
  // variable and not an empty one.
  if (c.home) env["HOME"] = at(c.home).string();
  if (c.userprofile) env["USERPROFILE"] = at(c.userprofile).string();
  auto checked = validate_project_folder(at(c.chosen), testing::environment_of(env));
  if (c.refusal) {
    // The streamed text is evaluated only when the assertion fails, and then `checked` does hold a
    // path, so the dereference is valid. The accepting branch relies on the same rule for
    // `error()`.
    ASSERT_FALSE(checked.has_value()) << checked->string();
    EXPECT_EQ(checked.error(), c.refusal);
  } else {
    ASSERT_TRUE(checked.has_value()) << checked.error();
    // The result is compared as a path, so this holds only while `tree.root()` is itself
    // canonical. For ThroughALink, `home/user/project-link/src` must come back as
    // `home/user/project/src` below that root.
    EXPECT_EQ(*checked, tree.root() / c.canonical);
  }
}

constexpr const char* kBroad = texts::kFolderTooBroad;
constexpr const char* kGone = texts::kFolderUnavailable;
constexpr const char* kFile = texts::kFolderIsFile;

// The broad refusals cover the root, a home folder and its ancestors, after links are resolved on
// either side: `win` is refused because `win/profile` lies below it, even though HOME points
// elsewhere. `home/user2` passes because it is a sibling, despite the shared spelling. A home that
// is unset or does not exist rules nothing out, so `home/user` itself is then accepted. A path
// below a file counts as unavailable, not as a file. Row names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderTest,
    ::testing::Values(FolderCase{"InsideHome", "home/user/project", "home/user", nullptr, nullptr, "home/user/project"},
                      FolderCase{"ThroughALink", "home/user/project-link/src", "home/user", nullptr, nullptr,
                                 "home/user/project/src"},
                      FolderCase{"DotComponents", "home/user/project/src/../.", "home/user", nullptr, nullptr,
                                 "home/user/project"},
                      FolderCase{"NameMerelyBeginsWithHome", "home/user2", "home/user", nullptr, nullptr, "home/user2"},
                      FolderCase{"HomeItself", "home/user", "home/user", nullptr, kBroad, nullptr},
                      FolderCase{"AncestorOfHome", "home", "home/user", nullptr, kBroad, nullptr},
                      FolderCase{"LinkToHome", "links/to-home", "home/user", nullptr, kBroad, nullptr},
                      FolderCase{"LinkToRoot", "links/to-root", "home/user", nullptr, kBroad, nullptr},
                      FolderCase{"Root", "/", nullptr, nullptr, kBroad, nullptr},
                      FolderCase{"HomeGivenThroughALink", "home/user", "homelink", nullptr, kBroad, nullptr},
                      FolderCase{"UserProfileCounts", "win", "home/user", "win/profile", kBroad, nullptr},
                      FolderCase{"NoHomeVariables", "home/user", nullptr, nullptr, nullptr, "home/user"},
                      FolderCase{"HomeThatDoesNotExist", "home/user", "missing", nullptr, nullptr, "home/user"},
                      FolderCase{"AFile", "home/user/notes.txt", "home/user", nullptr, kFile, nullptr},
                      FolderCase{"Missing", "home/user/missing", "home/user", nullptr, kGone, nullptr},
                      FolderCase{"DanglingLink", "links/dangling", "home/user", nullptr, kGone, nullptr},
                      FolderCase{"BelowAFile", "home/user/notes.txt/x", "home/user", nullptr, kGone, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HomeFolderCandidates, AreCanonicalAndInTheOrderOfTheNames) {
  TempTree tree;
  tree.folder("a");
  tree.link("b", tree.root() / "a");
  auto env = testing::environment_of(
      {{"HOME", (tree.root() / "b").string()}, {"USERPROFILE", (tree.root() / "a").string()}, {"OTHER", "/"}});
  // The list of names decides what is looked up: OTHER is set but not asked for, and UNSET is
  // asked for but adds no entry. `b` resolves to `a`, so the same folder is expected twice;
  // duplicates are kept.
  auto candidates = home_folder_candidates(env, {"USERPROFILE", "HOME", "UNSET"});
  EXPECT_EQ(candidates, (std::vector<std::filesystem::path>{tree.root() / "a", tree.root() / "a"}));
  EXPECT_TRUE(home_folder_candidates(testing::environment_of({{"HOME", ""}}), {"HOME"}).empty());
}

TEST(FileUrlToPath, NamesOnlyLocalPaths) {
  EXPECT_EQ(file_url_to_path("file:///srv/a%20b"), std::filesystem::path("/srv/a b"));
  EXPECT_EQ(file_url_to_path("file://localhost/srv/x?q#f"), std::filesystem::path("/srv/x"));
  EXPECT_EQ(file_url_to_path("file:/srv/x"), std::filesystem::path("/srv/x"));
  // `%zz` is not a valid escape, so it stays as written instead of making the whole URL fail.
  EXPECT_EQ(file_url_to_path("file:///srv/%zz"), std::filesystem::path("/srv/%zz"));
  EXPECT_FALSE(file_url_to_path("file://host/srv"));
  // A local host alone is not enough: without a path after it there is nothing to name.
  EXPECT_FALSE(file_url_to_path("file://localhost"));
  EXPECT_FALSE(file_url_to_path("file:relative"));
  EXPECT_FALSE(file_url_to_path("files:///srv"));
  EXPECT_FALSE(file_url_to_path("/srv/x"));
}

}  // namespace
}  // namespace corvel::control
