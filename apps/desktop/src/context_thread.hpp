#pragma once
// The context-building thread of start-up: builds the application context on a thread of its
// own with a large stack while the calling thread waits.

#include <cstddef>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "shell/context.hpp"

namespace corvel {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;  // 8 MiB

// The thread body (context_builder_thread): the context, or a description of its abnormal end.
using ContextBuilder = std::function<tl::expected<shell::AppContext, std::string>(shell::AssetTable)>;

// Runs `build` with `assets` on a new thread with `stack_bytes` of stack and gives its result.
// A thread that cannot be started is a fatal stop ("unable to create thread with 8MiB stack: …");
// a build that ends abnormally (an error or an exception) writes one line to standard error and
// ends the process with 101.
shell::AppContext build_context_on_thread(shell::AssetTable assets, const ContextBuilder& build,
                                          std::size_t stack_bytes = kContextThreadStack);

// Writes the report to standard error and ends the process with status 101 (end_process).
[[noreturn]] void fatal(const std::string& message);

// Ends the process trees of the running inspections and MCP servers, flushes standard output and
// error and ends the process with `status` (process::end_program).
[[noreturn]] void end_process(int status);

}  // namespace corvel
