// Random identifiers, clocks, environment snapshots and the application-data folder.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "os/clock.hpp"
#include "os/environment.hpp"
#include "os/random.hpp"

namespace corvel::os {
namespace {

// Draws 8 identifiers and checks the form of each; the set at the end would hold fewer than 8 if
// any repeated.
TEST(RandomHexId, IsSixtyFourLowercaseHexDigitsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = random_hex_id();
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(id->size(), 64u);
    EXPECT_TRUE(std::all_of(id->begin(), id->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(FillRandom, FillsLargeBuffers) {
  std::vector<std::byte> bytes(1 << 20);  // more than one getrandom call may deliver
  ASSERT_TRUE(fill_random(bytes));
  // The vector starts zeroed, so a count equal to its size would mean that no byte changed.
  EXPECT_NE(std::count(bytes.begin(), bytes.end(), std::byte{0}), static_cast<std::ptrdiff_t>(bytes.size()));
}

TEST(OffsetClock, AdvanceMovesBothClocks) {
  OffsetClock clock;
  const auto mono = clock.now();
  const auto wall = clock.unix_ms();
  clock.advance(std::chrono::hours(1));
  // At least an hour, not exactly: the real clock keeps running between the two readings.
  EXPECT_GE(clock.now() - mono, std::chrono::hours(1));
  EXPECT_GE(clock.unix_ms() - wall, 3'600'000u);
  // A reading in seconds instead of milliseconds would be about a thousand times smaller and fail
  // here.
  EXPECT_GT(RealClock().unix_ms(), 1'600'000'000'000u);
}

TEST(OffsetClock, WallClockBeforeTheEpochReadsZero) {
  OffsetClock clock;
  // Puts the reading 10 seconds before the epoch; the margin covers the real time that passes
  // until the next reading, which could otherwise reach zero or more.
  clock.advance(-std::chrono::milliseconds(clock.unix_ms() + 10'000));
  EXPECT_EQ(clock.unix_ms(), 0u);
}

TEST(OffsetClock, AdvanceFromManyThreads) {
  OffsetClock clock;
  const auto start = clock.now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) clock.advance(std::chrono::milliseconds(1));
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads add 1000 steps of 1 ms each, 4 seconds in all; updates lost to a race would leave
  // the sum short.
  EXPECT_GE(clock.now() - start, std::chrono::seconds(4));
}

TEST(EnvSnapshot, LooksUpNamesExactly) {
  const auto env =
      EnvSnapshot::from_entries({"PATH=/usr/bin:/bin", "Path=other", "EMPTY=", "NOEQUALS", "EQ=a=b", "PATH=second"});
  EXPECT_EQ(env.get("PATH"), "/usr/bin:/bin");  // the first entry wins
  EXPECT_EQ(env.get("Path"), "other");
  EXPECT_EQ(env.get("path"), std::nullopt);
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("EQ"), "a=b");
  EXPECT_EQ(env.get("NOEQUALS"), std::nullopt);
  // Six entries went in; only "NOEQUALS" is left out, and both "PATH" entries stay although lookup
  // returns the first.
  EXPECT_EQ(env.entries().size(), 5u);
}

TEST(EnvSnapshot, ProcessSnapshotIsTheEnvironment) {
  // The test runner always sets PATH.
  EXPECT_TRUE(EnvSnapshot::process().get("PATH").has_value());
  EXPECT_EQ(&EnvSnapshot::process(), &EnvSnapshot::process());
}

struct AppDataCase {
  const char* name;
  std::vector<std::string> env;
  std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of raw bytes.
void PrintTo(const AppDataCase& c, std::ostream* os) { *os << c.name; }

class RoamingAppData : public ::testing::TestWithParam<AppDataCase> {};

TEST_P(RoamingAppData, FollowsXdgThenHome) {
  EXPECT_EQ(roaming_app_data_dir(EnvSnapshot::from_entries(GetParam().env)), GetParam().expected);
}

// Besides the order of fallback, "xdg_empty_falls_back" has a trailing slash in HOME, which must
// not be doubled in the result.
INSTANTIATE_TEST_SUITE_P(
    Table, RoamingAppData,
    ::testing::Values(
        AppDataCase{"xdg_absolute", {"XDG_CONFIG_HOME=/x/conf", "HOME=/home/u"}, "/x/conf"},
        AppDataCase{"xdg_relative_falls_back", {"XDG_CONFIG_HOME=conf", "HOME=/home/u"}, "/home/u/.config"},
        AppDataCase{"xdg_empty_falls_back", {"XDG_CONFIG_HOME=", "HOME=/home/u/"}, "/home/u/.config"},
        AppDataCase{"home_only", {"HOME=/root"}, "/root/.config"},
        AppDataCase{"home_relative", {"HOME=home"}, std::nullopt}, AppDataCase{"nothing", {}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvel::os
