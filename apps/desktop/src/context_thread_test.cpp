// The context-building thread: its stack, name and the two failure ends.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <stdexcept>

#include "context_thread.hpp"

namespace corvel {
namespace {

// The table goes into the builder and comes back inside the context, so the check of the entry's
// key at the end covers the way there and back. The locals captured by reference need no lock,
// because build_context_on_thread returns only when the builder has finished.
TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  shell::AssetTable assets;
  assets.entries.push_back({"/app.html", nullptr, 0});
  pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  shell::AppContext context =
      build_context_on_thread(std::move(assets),
                              [&](shell::AssetTable table) -> tl::expected<shell::AppContext, std::string> {
                                pthread_attr_t attr;
                                // pthread_getattr_np reports the stack the running thread really
                                // has, not the size that was asked for; the attributes it fills
                                // must be destroyed afterwards.
                                pthread_getattr_np(pthread_self(), &attr);
                                pthread_attr_getstacksize(&attr, &stack);
                                pthread_attr_destroy(&attr);
                                other_thread = !pthread_equal(caller, pthread_self());
                                shell::AppContext built;
                                built.identifier = "app.halvoreen.desktop";
                                built.assets = std::move(table);
                                return built;
                              });
  EXPECT_TRUE(other_thread);
  // At least, not exactly: the system may give a thread more stack than was requested.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(context.identifier, "app.halvoreen.desktop");
  ASSERT_EQ(context.assets.entries.size(), 1u);
  EXPECT_EQ(context.assets.entries[0].key, "/app.html");
}

TEST(ContextThreadDeathTest, AFailedBuildEndsWith101AndOneLine) {
  // The threadsafe style starts the test binary afresh for the child process, which matters
  // because the statement under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so a second line on standard error would fail the test.
  EXPECT_EXIT(build_context_on_thread({},
                                      [](shell::AssetTable) -> tl::expected<shell::AppContext, std::string> {
                                        return tl::unexpected(
                                            std::string("building the application context failed: bad version"));
                                      }),
              ::testing::ExitedWithCode(101),
              "^the generated application context failed during its creation: building the application context "
              "failed: bad version\n$");
  // An exception takes the same exit as a returned error; only the start of the line is checked
  // here.
  EXPECT_EXIT(build_context_on_thread({},
                                      [](shell::AssetTable) -> tl::expected<shell::AppContext, std::string> {
                                        throw std::runtime_error("escaped");
                                      }),
              ::testing::ExitedWithCode(101), "^the generated application context failed during its creation: ");
}

TEST(ContextThreadDeathTest, AThreadThatCannotStartIsFatal) {
  // The message still says 8MiB although another size is passed, so its text does not follow
  // stack_bytes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No system gives a thread a stack of half the address space.
  EXPECT_EXIT(build_context_on_thread(
                  {},
                  [](shell::AssetTable) -> tl::expected<shell::AppContext, std::string> { return shell::AppContext{}; },
                  SIZE_MAX / 2),
              ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: ");
}

}  // namespace
}  // namespace corvel
