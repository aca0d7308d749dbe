// The screen-saver inhibit on a real session bus (a private dbus-daemon) with a screen-saver
// service of the test's own: the request goes to the bus, and the release withdraws it.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keepawake/linux_backend.hpp"

namespace corvel::keepawake {
namespace {

// dbus-daemon --session on a private address, ended with the test.
class PrivateBus {
 public:
  // The child's standard output becomes the pipe, so --print-address=1 delivers the bus address to
  // the parent, which blocks here until a whole line has arrived. If the daemon can't be executed,
  // the child exits with 127 and address_ stays empty.
  PrivateBus() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's own write end closed, a daemon that dies early ends this loop with end of
    // file instead of leaving the read blocked.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
  }
  ~PrivateBus() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
    // signal. --nofork keeps pid_ the daemon itself, so waitpid reaps it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_{-1};
  std::string address_;
};

// GDBus checks incoming calls against this description before on_call sees them, so the signatures
// here must match what on_call unpacks and returns.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A screen-saver service that hands out cookie 42 and records the withdrawals.
class FakeScreenSaver {
 public:
  // Returns only once run() has set loop_ and finished its RequestName call, so a test can use the
  // service at once.
  explicit FakeScreenSaver(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    while (!ready_) std::this_thread::yield();
  }
  ~FakeScreenSaver() {
    g_main_loop_quit(loop_);
    // run() still uses this object and loop_ after the loop ends, so the thread must finish before
    // the members go.
    thread_.join();
  }
  std::atomic<int> inhibits{0};
  std::atomic<int> uninhibits_with_cookie{0};

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Calls to a registered object are dispatched in the context that is thread-default at
    // registration, so this push must come before it for on_call to run under loop_.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeScreenSaver::on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that finds the name owned also finds
    // the object. `this` comes back as self_ptr.
    g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    // Set after loop_ is assigned: the atomic store also makes that plain pointer visible to the
    // thread that constructed the service.
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeScreenSaver*>(self_ptr);
    if (g_str_equal(method, "Inhibit")) {
      // Counted before the reply is sent, so a client that has its reply finds the call already
      // counted.
      ++self->inhibits;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      // Only the cookie given out by Inhibit counts; a withdrawal with, say, 7 is answered but
      // leaves the count at 0.
      if (cookie == 42) ++self->uninhibits_with_cookie;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_{nullptr};
  std::atomic<bool> ready_{false};
};

TEST(SessionBusKeepAwake, InhibitsTheScreenSaverAndWithdrawsTheInhibit) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "needs dbus-daemon (scripts/deps)";
  // Declared after bus and so destroyed first, which closes its connection while the daemon is
  // still running.
  FakeScreenSaver service(bus.address());
  LinuxSettings settings;
  settings.display = std::nullopt;  // only the session bus can grant it
  settings.session_bus_address = bus.address();
  settings.system_bus_address = std::nullopt;
  auto backend = linux_backend(settings)();
  ASSERT_TRUE(backend->acquire());
  EXPECT_EQ(service.inhibits.load(), 1);
  backend->release();
  EXPECT_EQ(service.uninhibits_with_cookie.load(), 1);
}

// No FakeScreenSaver is started on this bus, and the display and system bus are unset, so
// acquire() has to report failure.
TEST(SessionBusKeepAwake, ABusWithoutAScreenSaverGivesNoDisplayInhibitor) {
  PrivateBus bus;
  LinuxSettings settings;
  settings.display = std::nullopt;
  settings.session_bus_address = bus.address();
  settings.system_bus_address = std::nullopt;
  EXPECT_FALSE(linux_backend(settings)()->acquire());
}

}  // namespace
}  // namespace corvel::keepawake
