// The GTK shell's one way onto the GUI thread, shared by the shell and its plug-ins.
#pragma once

#include <functional>

namespace corvel::shell {

// Runs `fn` on the GUI thread's main context (at once when called there, queued from any other
// thread, which never runs it itself); never blocks.
void on_gui_thread(std::function<void()> fn);

}  // namespace corvel::shell
