/*
 * Asks the session's screen-saver service for an inhibit and withdraws it with the cookie from the
 * reply. The connection is a member because the inhibit lasts no longer than it does, so it stays
 * open from a successful `hold` until `release` or destruction. Once `hold` has returned, a
 * non-null `connection_` means that an inhibit is held.
 */
#include <unistd.h>

#include <utility>

#include "keepawake/bus_call.hpp"
#include "keepawake/inhibitors.hpp"

namespace corvel::keepawake {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

class ScreenSaverInhibitor final : public Inhibitor {
 public:
  explicit ScreenSaverInhibitor(const LinuxSettings& settings) : settings_(settings) {}
  ~ScreenSaverInhibitor() override { bus::disconnect(connection_); }

  bool hold() override {
    if (!settings_.session_bus_address) return false;
    connection_ = bus::connect(*settings_.session_bus_address, settings_.call_limit);
    if (!connection_) return false;
    GVariant* reply = bus::call(connection_, kService, kPath, kService, "Inhibit",
                                g_variant_new("(ss)", settings_.application.c_str(), settings_.reason.c_str()),
                                G_VARIANT_TYPE("(u)"), settings_.call_limit);
    if (!reply) {
      // Clearing the member keeps the destructor from dropping the same reference again.
      bus::disconnect(std::exchange(connection_, nullptr));
      return false;
    }
    // `UnInhibit` needs this number to tell which inhibit to end.
    g_variant_get(reply, "(u)", &cookie_);
    g_variant_unref(reply);
    return true;
  }

  void release() override {
    // Nothing to undo after a failed `hold` or an earlier `release`.
    if (!connection_) return;
    GVariant* reply = bus::call(connection_, kService, kPath, kService, "UnInhibit", g_variant_new("(u)", cookie_),
                                nullptr, settings_.call_limit);
    if (reply) g_variant_unref(reply);
    // Closing the connection also ends the inhibit where the call did not get through.
    bus::disconnect(std::exchange(connection_, nullptr));
  }

 private:
  LinuxSettings settings_;
  GDBusConnection* connection_{nullptr};
  guint32 cookie_{0};
};

}  // namespace

std::unique_ptr<Inhibitor> screen_saver_inhibitor(const LinuxSettings& settings) {
  return std::make_unique<ScreenSaverInhibitor>(settings);
}

}  // namespace corvel::keepawake
