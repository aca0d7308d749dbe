// The permissions report, the screen metadata and the two permission requests.
#include <gtest/gtest.h>

#include "control/manager/permissions.hpp"
#include "control/manager/testing/fixture.hpp"
#include "control/rules/texts.hpp"

namespace corvel::control {
namespace {

using shell::Record;
using testing::ControlApp;
using testing::TempTree;

// Spelled out here instead of taken from texts, so a change to the shared wording makes these
// tests fail.
constexpr const char* kAdapter =
    "Corvel's Windows visual-control adapter is not implemented. No capture or input is attempted, and "
    "elevated windows are never claimed.";

// The adapter text is spliced in twice, for screen and for input, because both entries give the
// same detail. Everything else is literal, so the key order set in to_json is checked as well.
const std::string kReport =
    std::string(R"({"platform":"windows",)") +
    R"("screen":{"implemented":false,"status":"not_implemented","requiredPermission":"platform screen-capture consent","detail":")" +
    kAdapter + R"("},)" +
    R"("input":{"implemented":false,"status":"not_implemented","requiredPermission":"platform input-access consent","detail":")" +
    kAdapter + R"("},)" +
    R"("keepAwake":{"implemented":true,"status":"available_when_session_starts","requiredPermission":"user-started bounded control session",)"
    R"("detail":"The assertion exists only for the short session and is released on Stop or expiry. It cannot override lid-close, shutdown, power loss, or administrator policy."},)"
    R"("projectProcesses":{"implemented":true,"status":"read_only_inspection_allowlist_with_per_action_confirmation",)"
    R"("requiredPermission":"native folder selection plus one-time command approval",)"
    R"("detail":"This release allows only normalized pwd, ls, and rg project-inspection actions. Shells, interpreters, wrappers, package managers, build tools, version-control commands, project executables, stdin, and absolute executable paths are blocked. Runtime and output are capped. This is not an operating-system filesystem sandbox; the native one-use approval is the security boundary."}})";

// The logical sizes are doubles and print as 0.0, while the pixel sizes are integers and print as
// 0. The byte limit is 6 * 1024 * 1024 = 6291456.
const std::string kMetadata =
    std::string(R"({"implemented":false,"platform":"windows","scope":"unavailable","logicalX":0.0,"logicalY":0.0,)") +
    R"("logicalWidth":0.0,"logicalHeight":0.0,"pixelWidth":0,"pixelHeight":0,"screenPermission":"not_implemented",)" +
    R"("inputPermission":"not_implemented","maxCaptureWidth":1440,"maxCaptureHeight":1000,"maxCaptureBytes":6291456,)" +
    R"("detail":")" + kAdapter + R"("})";

class PermissionsTest : public ::testing::Test {
 protected:
  // The folder must be queued before the start command runs, since that command takes it from the
  // fake dialog. Clearing the events afterwards means that a later check for no events covers only
  // the command under test.
  void start_session() {
    control.app().fake_dialogs().queue_folder(
        shell::PickedFolder{shell::PickedFolder::Form::path, tree.folder("project").string()});
    ASSERT_TRUE(control.call("desktop_control_start").has_value());
    control.app().clear_events();
  }
  // Declared before control, so it is destroyed after it and the project folder outlives the app
  // that uses it.
  TempTree tree;
  // The watcher checks once an hour, so a passed lease stays unended.
  ControlApp control{{}, std::chrono::milliseconds(3'600'000)};
};

// The lengths catch a change to a long text with a short message before the full comparison runs.
// The unknown argument shows that the command ignores its input.
TEST_F(PermissionsTest, TheReportIsTheSameWithAndWithoutASession) {
  EXPECT_EQ(std::string(kAdapter).size(), 133u);
  EXPECT_EQ(std::string(texts::kKeepAwakeDetail).size(), 159u);
  EXPECT_EQ(std::string(texts::kProjectProcessesDetail).size(), 376u);
  shell::Answer before = control.call("desktop_control_permissions", shell::Json::parse(R"({"ignored":1})"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->dump(), kReport);
  start_session();
  shell::Answer during = control.call("desktop_control_permissions");
  EXPECT_EQ(during->dump(), kReport);
  EXPECT_TRUE(control.events().empty());
}

// Walks through the three answers of the session check: no session, a live one and an expired one.
TEST_F(PermissionsTest, ScreenMetadataNeedsASession) {
  EXPECT_EQ(control.call("desktop_control_screen_metadata").error(), Record(texts::kNoActiveSession));
  start_session();
  shell::Answer metadata = control.call("desktop_control_screen_metadata");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->dump(), kMetadata);
  // Moving the clock 600 s on uses up the lease. The command then refuses, but the session stays
  // active, since the check only reads it.
  control.clock->advance(std::chrono::seconds(600));
  EXPECT_EQ(control.call("desktop_control_screen_metadata").error(), Record(texts::kSessionExpired));
  EXPECT_TRUE(control.manager->status().active);  // not ended here
  EXPECT_TRUE(control.events().empty());
}

// The same two commands fail for different reasons: without a session the session check answers
// first, and with one the adapter's refusal comes through.
TEST_F(PermissionsTest, PermissionRequestsAreRefusedByTheAdapter) {
  for (const char* command :
       {"desktop_control_request_screen_permission", "desktop_control_request_input_permission"}) {
    EXPECT_EQ(control.call(command).error(), Record(texts::kNoActiveSession)) << command;
  }
  start_session();
  for (const char* command :
       {"desktop_control_request_screen_permission", "desktop_control_request_input_permission"}) {
    EXPECT_EQ(control.call(command).error(), Record(kAdapter)) << command;
  }
  EXPECT_TRUE(control.events().empty());
  // A refused permission request leaves the session as it was.
  EXPECT_EQ(control.manager->status().phase, "ready");
}

// Infinity becomes null while 1.5 is written unchanged, so one bad value does not spoil the rest
// of the record.
TEST(ScreenMetadataRecord, WritesAValueThatIsNotFiniteAsNull) {
  ScreenMetadata metadata = windows_screen_metadata();
  metadata.logical_x = std::numeric_limits<double>::infinity();
  metadata.logical_width = 1.5;
  Record record = metadata.to_json();
  EXPECT_TRUE(record["logicalX"].is_null());
  EXPECT_EQ(record["logicalWidth"].dump(), "1.5");
}

}  // namespace
}  // namespace corvel::control
