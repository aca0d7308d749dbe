#pragma once
// The command handler: the 24 native commands the page may call, how each runs (inline on the
// calling thread, or as a task on the command runtime), and which keys each reads, in order.

#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace corvel {

// Takes over a call whose name is one of the 24 commands (compared byte for byte) and returns
// true; the answer follows inline or when the task ends. Any other name leaves the call untouched
// and returns false (the shell then rejects it with "Command <name> not found").
bool dispatch_command(shell::Invocation& call, shell::App& app);

}  // namespace corvel
