#pragma once
// A file read through a std::istream whose descriptor is opened close-on-exec. std::ifstream
// opens without close-on-exec, so a program that another thread starts meanwhile (outside the
// process layer, which closes every descriptor above 2 in its children) would inherit it.
//
//   os::InputFile file(path);
//   if (!file) ...;          // missing or unopenable: failbit set, nothing read
//   file.read(...);          // as any binary istream; seekable

#include <fcntl.h>

#include <filesystem>
#include <ios>
#include <istream>
#include <optional>

#include <ext/stdio_filebuf.h>

namespace corvel::os {

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path) : std::istream(nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      setstate(std::ios::failbit);
      return;
    }
    buffer_.emplace(fd, std::ios::in | std::ios::binary);  // owns and closes the descriptor
    rdbuf(&*buffer_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The descriptor, or -1 when the file did not open.
  int fd() { return buffer_ ? buffer_->fd() : -1; }

 private:
  std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace corvel::os
