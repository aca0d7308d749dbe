// The read-ahead reader against real files: every byte in order, in pieces of at most the piece
// size, whatever the file's length; a read error after the pieces before it.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "minisign/file_reader.hpp"
#include "os/testing/temp_folder.hpp"

namespace corvel::minisign {
namespace {

namespace fs = std::filesystem;

class ReadAheadFile : public ::testing::Test {
 protected:
  os::testing::TempFolder scratch{"corvel-read-ahead"};
  const fs::path dir = scratch.path();

  // Everything the reader gives for the file, checking the size of each piece.
  std::string read_through(const fs::path& path) {
    auto file = BufferedFile::open(path.string());
    EXPECT_TRUE(file);
    if (!file) return {};
    ReadAhead pieces(std::move(*file));
    std::string all;
    for (;;) {
      auto piece = pieces.next();
      EXPECT_TRUE(piece) << piece.error().message;
      if (!piece || piece->empty()) break;
      EXPECT_LE(piece->size(), ReadAhead::kPieceBytes);
      all.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    auto after = pieces.next();
    EXPECT_TRUE(after && after->empty());
    return all;
  }
};

TEST_F(ReadAheadFile, GivesEveryByteInOrder) {
  constexpr std::size_t piece = ReadAhead::kPieceBytes, ring = piece * ReadAhead::kPieces;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece, piece + 1, ring, ring + 1, 5 * ring + 12345}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
    std::ofstream(dir / "data", std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(read_through(dir / "data"), bytes) << size;
  }
}

TEST_F(ReadAheadFile, AReadErrorComesInPlaceOfAPiece) {
  // A folder opens but cannot be read.
  auto file = BufferedFile::open(dir.string());
  ASSERT_TRUE(file);
  ReadAhead pieces(std::move(*file));
  auto first = pieces.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, "IsADirectory");
  auto after = pieces.next();
  EXPECT_TRUE(after && after->empty());
}

TEST_F(ReadAheadFile, StopsWhenLeftBeforeTheEnd) {
  std::ofstream(dir / "data", std::ios::binary) << std::string(20 * ReadAhead::kPieceBytes, 'x');
  auto file = BufferedFile::open((dir / "data").string());
  ASSERT_TRUE(file);
  ReadAhead pieces(std::move(*file));
  auto piece = pieces.next();
  ASSERT_TRUE(piece);
  EXPECT_FALSE(piece->empty());
  // The reader waits on a full ring; leaving must stop it (the test ends instead of hanging).
}

}  // namespace
}  // namespace corvel::minisign
