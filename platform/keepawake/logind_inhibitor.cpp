/*
 * Asks logind for an inhibitor and keeps the descriptor it answers with; closing that descriptor
 * is all `release` has to do. `hold` connects, calls, drops the connection and then unpacks the
 * reply, and a failure at any of these steps leaves `fd_` empty and the answer false.
 */
#include <gio/gunixfdlist.h>

#include "keepawake/bus_call.hpp"
#include "keepawake/inhibitors.hpp"
#include "os/unique_fd.hpp"

namespace corvel::keepawake {
namespace {

class LogindSleepInhibitor final : public Inhibitor {
 public:
  explicit LogindSleepInhibitor(const LinuxSettings& settings) : settings_(settings) {}
  ~LogindSleepInhibitor() override { release(); }

  // The inhibitor lives as long as the descriptor logind hands out; the bus connection is only
  // needed to ask for it.
  bool hold() override {
    if (!settings_.system_bus_address) return false;
    GDBusConnection* connection = bus::connect(*settings_.system_bus_address, settings_.call_limit);
    if (!connection) return false;
    GUnixFDList* fds = nullptr;
    GVariant* reply = bus::call(connection, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit",
                                g_variant_new("(ssss)", "sleep:idle", settings_.application.c_str(),
                                              settings_.reason.c_str(), "block"),
                                G_VARIANT_TYPE("(h)"), settings_.call_limit, &fds);
    bus::disconnect(connection);
    if (reply && fds) {
      gint32 index = -1;
      // The reply carries an index into the descriptor list, not a descriptor: 0 means the list's
      // first entry.
      g_variant_get(reply, "(h)", &index);
      // The list hands out a duplicate, which `fd_` must own and which stays open when the list is
      // freed below; on failure it is -1.
      fd_.reset(g_unix_fd_list_get(fds, index, nullptr));
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    return static_cast<bool>(fd_);
  }

  void release() override { fd_.reset(); }

 private:
  LinuxSettings settings_;
  os::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Inhibitor> logind_sleep_inhibitor(const LinuxSettings& settings) {
  return std::make_unique<LogindSleepInhibitor>(settings);
}

}  // namespace corvel::keepawake
