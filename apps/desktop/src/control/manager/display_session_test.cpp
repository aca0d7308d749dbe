// A session with this machine's real keep-awake backend (run under Xvfb): the program's own
// ControlManager, as start-up registers it.
#include <gtest/gtest.h>

#include "control/manager/testing/fixture.hpp"
#include "control/rules/texts.hpp"
#include "keepawake/testing/display_client.hpp"

namespace corvel::control {
namespace {

TEST(DisplaySession, StartsWithTheRealKeepAwakeRequestAndStops) {
  keepawake::testing::DisplayClient window;  // as the program's window holds one
  ASSERT_TRUE(window.connected());
  testing::TempTree tree;
  shell::testing::FakeApp app;
  auto manager = std::make_shared<ControlManager>();
  app.managed().put(manager);
  app.fake_dialogs().queue_folder(shell::PickedFolder{shell::PickedFolder::Form::path, tree.folder("p").string()});

  // The promise is shared with the answer: the task may still be inside set_value when the
  // answer is read.
  auto call = [&](const char* name) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    shell::Invocation invocation(name, shell::Json::object(),
                                 [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_command(invocation, app));
    return promise->get_future().get();
  };
  shell::Answer started = call("desktop_control_start");
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["keepAwakeActive"], true);
  EXPECT_EQ((*started)["keepAwakeBackend"], texts::kKeepAwakeBackend);
  shell::Answer stopped = call("desktop_control_stop");
  EXPECT_EQ((*stopped)["phase"], "stopped");
  // The watcher notices the stop at its next check (real time, 250 ms).
  while (manager->running_watchers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(runtime::testing::wait_for_tasks());
}

}  // namespace
}  // namespace corvel::control
