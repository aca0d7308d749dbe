#pragma once
// Start-up of corvel: the release smoke test and the application run. Every end of the process
// ends the process trees of the running inspections and MCP servers, flushes standard output and
// error and calls _exit, so no static destructor runs while detached threads still work
// (process::end_program).

#include "context_thread.hpp"

namespace corvel {

inline constexpr const char* kSmokeTestArgument = "--corvel-release-smoke-test";
inline constexpr const char* kSmokeTestLine = "corvel-desktop-release-smoke:0.5.0\n";  // 35 bytes

// Writes the smoke-test line and ends the process with 0 (a failed or short write is fatal).
[[noreturn]] void answer_smoke_test();

// Builds the application (plug-ins, shared objects, set-up hook, command handler), has the
// context built on its own thread, and runs the window until the process ends.
[[noreturn]] void run_application();

}  // namespace corvel
