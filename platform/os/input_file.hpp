#pragma once
// A regular file read through a std::istream whose descriptor is opened close-on-exec.
// std::ifstream opens without close-on-exec, so a program that another thread starts meanwhile
// (outside the process layer, which closes every descriptor above 2 in its children) would
// inherit it. Only a regular file is read: the open never blocks (a FIFO without a writer, a
// device), and anything else in the file's place reads as a file that cannot be opened.
//
//   os::InputFile file(path);
//   if (!file) ...;          // missing, unopenable or not a regular file: failbit set, nothing read
//   file.size();             // its length when it was opened, before anything is read
//   file.read(...);          // as any binary istream; seekable

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <ios>
#include <istream>
#include <optional>

#include <ext/stdio_filebuf.h>

namespace corvel::os {

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path) : std::istream(nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      setstate(std::ios::failbit);
      return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      setstate(std::ios::failbit);
      return;
    }
    // Reads of a regular file never wait anyway; cleared so the stream sees ordinary reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size_ = static_cast<std::uintmax_t>(status.st_size);
    buffer_.emplace(fd, std::ios::in | std::ios::binary);  // owns and closes the descriptor
    rdbuf(&*buffer_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The descriptor, or -1 when the file did not open.
  int fd() { return buffer_ ? buffer_->fd() : -1; }
  // The file's length in bytes when it was opened; 0 when it did not open.
  std::uintmax_t size() const { return size_; }

 private:
  std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
  std::uintmax_t size_{0};
};

}  // namespace corvel::os
