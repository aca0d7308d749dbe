// Files read close-on-exec: the stream reads and seeks as std::ifstream does, and its descriptor
// does not survive an exec.
#include "os/input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace corvel::os {
namespace {

namespace fs = std::filesystem;

TEST(InputFile, ReadsAndSeeksWithADescriptorClosedOnExec) {
  std::string pattern = (fs::temp_directory_path() / "corvel-input-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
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
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvel::os
