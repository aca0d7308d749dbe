#pragma once
// For tests that drive real GTK windows: runs the GUI loop until a condition holds.

#include <chrono>
#include <functional>

#include <glib.h>

namespace corvel::shell::testing {

// Iterates the default main context until `done` holds or `limit` passes; a 20 ms tick keeps
// the loop waking up so that `done` is checked even when no event arrives.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

}  // namespace corvel::shell::testing
