// Files read close-on-exec: the stream reads and seeks as std::ifstream does, and its descriptor
// does not survive an exec.
#include "os/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "os/testing/temp_folder.hpp"

namespace corvel::os {
namespace {

namespace fs = std::filesystem;

TEST(InputFile, ReadsAndSeeksWithADescriptorClosedOnExec) {
  const testing::TempFolder scratch("corvel-input");
  const fs::path& folder = scratch.path();
  std::ofstream(folder / "text", std::ios::binary) << "abc\ndef";

  InputFile file(folder / "text");
  ASSERT_TRUE(file);
  const int flags = ::fcntl(file.fd(), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  char head[3] = {};
  file.read(head, sizeof head);
  EXPECT_EQ(std::string(head, 3), "abc");
  file.seekg(0);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), "abc\ndef");

  InputFile missing(folder / "absent");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.fd(), -1);
}

// Nothing but a regular file opens, and the open returns at once: a FIFO without a writer would
// block an ordinary open for good, and a device may stream without end.
TEST(InputFile, OnlyARegularFileOpens) {
  const testing::TempFolder scratch("corvel-input");
  const fs::path& folder = scratch.path();
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  fs::create_symlink("/dev/zero", folder / "zero");
  std::ofstream(folder / "target", std::ios::binary) << "linked";
  fs::create_symlink(folder / "target", folder / "link");

  struct {
    const char* name;
    bool opens;
  } cases[] = {{"fifo", false}, {"folder", false}, {"zero", false}, {"link", true}};
  for (const auto& c : cases) {
    InputFile file(folder / c.name);
    EXPECT_EQ(static_cast<bool>(file), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0) << c.name;
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), "linked");
    } else {
      EXPECT_EQ(file.fd(), -1) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvel::os
