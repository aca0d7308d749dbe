#pragma once
// A scratch folder for a test: made fresh under the temporary folder, removed with all it holds
// when the object ends.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvel::os::testing {

class TempFolder {
 public:
  // A new folder named `prefix` and six random characters; its path is canonical, so tests may
  // compare it with resolved paths. Throws when the folder cannot be made.
  explicit TempFolder(std::string_view prefix = "corvel-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make the test folder " + pattern);
    }
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvel::os::testing
