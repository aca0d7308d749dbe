/*
 * Turns POSIX open and read calls into values or FileError results, for whole small files, for a
 * buffered reader and for a read-ahead ring filled by a second thread. ReadAhead takes over a
 * BufferedFile; its thread fills the pieces in ring order and publishes each by raising ready_,
 * and next() hands them out in the same order, giving the previous one back first. The mutex
 * guards the ring's counters and flags but not the bytes, which works because a piece belongs to
 * one side at a time.
 */
#include "minisign/file_reader.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "os/unique_fd.hpp"

namespace corvel::minisign {
namespace {

constexpr std::size_t kReaderBuffer = 8 * 1024;

const char* kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EINVAL:
      return "InvalidInput";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

// A count below `size` is not the end of the file; callers take 0 alone as the end.
tl::expected<std::size_t, FileError> read_some(int fd, std::uint8_t* into, std::size_t size) {
  const ssize_t n = os::retry_on_interrupt([&] { return ::read(fd, into, size); });
  if (n >= 0) return static_cast<std::size_t>(n);
  return tl::unexpected(file_error_from_errno(errno));
}

tl::expected<int, FileError> open_for_reading(const std::string& path) {
  // c_str() ends at the first NUL, so "a\0b" would open "a". No system call has failed here, hence
  // no os_code.
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(FileError{"InvalidInput", "file name contained an unexpected NUL byte", std::nullopt});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(file_error_from_errno(errno));
  return fd;
}

}  // namespace

FileError file_error_from_errno(int code) { return FileError{kind_of_errno(code), std::strerror(code), code}; }

tl::expected<std::optional<std::vector<std::uint8_t>>, FileError> read_small_file(const std::string& path,
                                                                                  std::size_t max_bytes) {
  auto opened = open_for_reading(path);
  if (!opened) return tl::unexpected(opened.error());
  const os::UniqueFd fd(*opened);
  std::vector<std::uint8_t> content;
  std::uint8_t piece[64 * 1024];
  for (;;) {
    auto n = read_some(fd.get(), piece, sizeof piece);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    // Tested before the append, so content never outgrows the limit. With max_bytes 100, a file of
    // 100 bytes passes and one of 101 gives the empty optional; an empty file gives an empty
    // vector instead.
    if (content.size() + *n > max_bytes) return std::optional<std::vector<std::uint8_t>>{};
    content.insert(content.end(), piece, piece + *n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(content));
}

tl::expected<BufferedFile, FileError> BufferedFile::open(const std::string& path) {
  auto fd = open_for_reading(path);
  if (!fd) return tl::unexpected(fd.error());
  (void)::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a larger read-ahead; only advice
  return BufferedFile(*fd);
}

BufferedFile::BufferedFile(int fd) : fd_(fd), buffer_(kReaderBuffer) {}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::move(other.fd_)), buffer_(std::move(other.buffer_)), start_(other.start_), end_(other.end_) {}

BufferedFile::~BufferedFile() = default;

tl::expected<std::size_t, FileError> BufferedFile::read(std::span<std::uint8_t> into) {
  if (into.empty()) return std::size_t{0};
  // Refilling waits until every buffered byte is handed out, which keeps the bytes in order. With
  // 100 bytes left, a request for 65536 gets those 100, and the next one goes straight to the
  // file.
  if (start_ == end_) {
    if (into.size() >= buffer_.size()) return read_some(fd_.get(), into.data(), into.size());
    auto n = read_some(fd_.get(), buffer_.data(), buffer_.size());
    if (!n) return tl::unexpected(n.error());
    start_ = 0;
    end_ = *n;
    if (*n == 0) return std::size_t{0};
  }
  const std::size_t n = std::min(into.size(), end_ - start_);
  std::memcpy(into.data(), buffer_.data() + start_, n);
  start_ += n;
  return n;
}

ReadAhead::ReadAhead(BufferedFile file) : file_(std::move(file)), pieces_(kPieces) {
  for (auto& piece : pieces_) piece.bytes.resize(kPieceBytes);
  try {
    // Started last, once the pieces have their full size; the thread uses them at once and they
    // are not resized again.
    reader_ = std::thread([this] { read_all(); });
  } catch (const std::system_error&) {
    // No thread: next() reads each piece itself.
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the reader cannot miss it between testing its condition and falling
    // asleep.
    stop_ = true;
  }
  emptied_.notify_one();
  if (reader_.joinable()) reader_.join();
}

void ReadAhead::fill(Piece& piece) {
  auto n = file_.read(piece.bytes);
  // An error also leaves size 0, so both threads treat it as the last piece.
  piece.size = n ? *n : 0;
  if (!n) piece.error = n.error();
}

void ReadAhead::read_all() {
  for (std::size_t at = 0;; at = (at + 1) % kPieces) {
    {
      std::unique_lock lock(mutex_);
      if (ready_ == kPieces) emptied_.wait(lock, [this] { return stop_ || ready_ <= kPieces / 2; });
      if (stop_) return;
    }
    // pieces_[at] is neither held by the caller nor waiting for it: fill it unlocked.
    Piece& piece = pieces_[at];
    fill(piece);
    const bool last = piece.size == 0;
    {
      std::lock_guard lock(mutex_);
      ++ready_;
    }
    filled_.notify_one();
    if (last) return;
  }
}

tl::expected<std::span<const std::uint8_t>, FileError> ReadAhead::next() {
  // Without this, a call after the end would wait for a reader that has already returned.
  if (ended_) return std::span<const std::uint8_t>();
  // A thread that has finished but is not joined is still joinable, so this path is taken only if
  // none was started.
  if (!reader_.joinable()) {
    Piece& piece = pieces_.front();
    fill(piece);
    ended_ = piece.size == 0;
    if (piece.error) return tl::unexpected(*piece.error);
    return std::span<const std::uint8_t>(piece.bytes.data(), piece.size);
  }
  const Piece* piece = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (held_) {
      held_ = false;
      first_ = (first_ + 1) % kPieces;
      // A sleeping reader adds nothing and ready_ falls by one at a time, so from 8 it must pass
      // exactly 4: one wake-up, and none missed.
      if (--ready_ == kPieces / 2) emptied_.notify_one();  // the reader waits for half the ring
    }
    filled_.wait(lock, [this] { return ready_ > 0; });
    // The held piece stays counted in ready_, which keeps the reader from refilling it while the
    // caller uses its bytes.
    held_ = true;
    piece = &pieces_[first_];
  }
  ended_ = piece->size == 0;
  if (piece->error) return tl::unexpected(*piece->error);
  return std::span<const std::uint8_t>(piece->bytes.data(), piece->size);
}

}  // namespace corvel::minisign
