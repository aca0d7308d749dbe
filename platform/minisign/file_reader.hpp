#pragma once
// Reading files for verification: a whole small file, or a large one in pieces through a buffered
// reader, with errors that keep the operating system's code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace corvel::minisign {

struct FileError {
  std::string kind;             // "NotFound", "PermissionDenied", "IsADirectory", "InvalidData", ...
  std::string message;          // the operating system's text, or our own
  std::optional<int> os_code;   // set when the operating system reported the error
};

// The error for an errno value.
FileError file_error_from_errno(int code);

// The whole content of a file of at most `max_bytes` bytes; a larger file gives nothing in the
// expected value's optional (the caller says why it is refused).
tl::expected<std::optional<std::vector<std::uint8_t>>, FileError> read_small_file(const std::string& path,
                                                                                   std::size_t max_bytes);

// A file opened for reading, read through an 8 KiB buffer; a read asking for more than the buffer
// holds goes straight to the file once the buffer is empty, so large pieces cost one system call.
class BufferedFile {
 public:
  static tl::expected<BufferedFile, FileError> open(const std::string& path);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  // Up to `into.size()` bytes; 0 at the end of the file.
  tl::expected<std::size_t, FileError> read(std::span<std::uint8_t> into);

 private:
  explicit BufferedFile(int fd);

  int fd_{-1};
  std::vector<std::uint8_t> buffer_;
  std::size_t start_{0}, end_{0};
};

}  // namespace corvel::minisign
