#pragma once
// Running one job on a thread of its own with a stack of a chosen size (std::thread has no way to
// set one), and waiting for it.
//
//   auto ran = os::run_on_thread("gen-app-context", 8 << 20, [&] { build(); });
//   if (!ran) ...;  // the thread could not be started; the job did not run

#include <cstddef>
#include <functional>

#include <tl/expected.hpp>

#include "os/error.hpp"

namespace corvel::os {

// `name` is at most 15 bytes (the system's limit). The job must not throw.
tl::expected<void, Error> run_on_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& job);

}  // namespace corvel::os
