#pragma once
// Reading files for verification: a whole small file, or a large one in pieces through a buffered
// reader or read ahead on a thread of its own, with errors that keep the operating system's code.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "os/unique_fd.hpp"

namespace corvel::minisign {

struct FileError {
  std::string kind;            // "NotFound", "PermissionDenied", "IsADirectory", "InvalidData", ...
  std::string message;         // the operating system's text, or our own
  std::optional<int> os_code;  // set when the operating system reported the error
};

// The error for an errno value.
FileError file_error_from_errno(int code);

// The whole content of a file of at most `max_bytes` bytes; a larger file gives nothing in the
// expected value's optional (the caller says why it is refused).
tl::expected<std::optional<std::vector<std::uint8_t>>, FileError> read_small_file(const std::string& path,
                                                                                  std::size_t max_bytes);

// A file opened for reading (and announced to the system as read from start to end), read through
// an 8 KiB buffer; a read asking for more than the buffer holds goes straight to the file once the
// buffer is empty, so large pieces cost one system call.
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

  os::UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_{0}, end_{0};
};

// A file read ahead on a thread of its own into a ring of fixed pieces, so that reading it and the
// caller's work on the pieces before overlap. Memory stays at kPieces × kPieceBytes (512 KiB)
// whatever the file's size. The reader fills the whole ring, then sleeps until half of it is free,
// so it wakes once per half ring rather than once per piece. What the caller has left to work on
// when it wakes the reader, half the ring, is what covers the time the reader takes to run again:
// on a busy machine or a virtual one that can be a few hundred microseconds, longer than a smaller
// half ring lasts at hash speed, and the caller would wait for every read. Where no thread can be
// started, each piece is read when asked for.
class ReadAhead {
 public:
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  static constexpr std::size_t kPieces = 8;

  // Takes the file over and starts reading it.
  explicit ReadAhead(BufferedFile file);
  ~ReadAhead();  // stops the reader and waits for it
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece (1 to kPieceBytes bytes), empty at the end of the file; valid until the next
  // call. A read error comes in order, after the pieces read before it, and ends the file.
  tl::expected<std::span<const std::uint8_t>, FileError> next();

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t size{0};             // 0 at the end of the file
    std::optional<FileError> error;  // the read failed
  };

  void fill(Piece& piece);  // one read into the piece
  void read_all();          // the reader thread's body

  BufferedFile file_;
  std::vector<Piece> pieces_;
  std::mutex mutex_;
  std::condition_variable filled_;   // the reader published a piece
  std::condition_variable emptied_;  // the caller gave one back, or the reader must stop
  std::size_t first_{0};             // guarded: the piece the caller takes next (or holds)
  std::size_t ready_{0};             // guarded: pieces filled and not given back, the held one included
  bool held_{false};                 // guarded: the caller holds pieces_[first_]
  bool stop_{false};                 // guarded
  bool ended_{false};                // the caller has seen the end or an error (its thread only)
  std::thread reader_;
};

}  // namespace corvel::minisign
