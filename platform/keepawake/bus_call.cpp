/*
 * Turns GDBus's asynchronous connect and call into blocking functions with a deadline. Each starts
 * its operation with a PrivateLoop as callback data, iterates the loop until the callback has
 * stored a result, and hands that result to the matching finish function. An error is freed and
 * shows up only as nullptr. The loop has to exist before the operation starts, because GIO
 * delivers the callback to the context that is the thread's default at that moment.
 */
#include "keepawake/bus_call.hpp"

#include <gio/gunixfdlist.h>

namespace corvel::keepawake::bus {
namespace {

// Runs one asynchronous GIO operation to its end on a private context, cancelling it once
// `limit` has passed (the cancelled operation still ends through its callback).
class PrivateLoop {
 public:
  PrivateLoop() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateLoop() {
    // Thread-default contexts form a stack, so this runs on the constructing thread and before the
    // context is dropped.
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  GCancellable* cancellable() { return cancellable_; }
  static void on_ready(GObject*, GAsyncResult* result, gpointer self) {
    // The extra reference keeps the result alive after the callback returns; `wait` passes it on
    // to its caller.
    static_cast<PrivateLoop*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Waits for the operation's result (owned by the caller).
  GAsyncResult* wait(std::chrono::milliseconds limit) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer cancellable) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer, context_);
    while (!result_) g_main_context_iteration(context_, TRUE);
    // Takes the timer off the context when the result came first; if it has already fired, this
    // changes nothing.
    g_source_destroy(timer);
    g_source_unref(timer);
    return result_;
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GAsyncResult* result_{nullptr};
};

}  // namespace

GDBusConnection* connect(const std::string& address, std::chrono::milliseconds limit) {
  PrivateLoop loop;
  // The message-bus flag makes GDBus introduce itself to the bus daemon, which must happen before
  // calls are routed.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, loop.cancellable(), &PrivateLoop::on_ready, &loop);
  GAsyncResult* result = loop.wait(limit);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  g_object_unref(result);
  if (error) g_error_free(error);
  return connection;
}

GVariant* call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply_type,
               std::chrono::milliseconds limit, GUnixFDList** out_fds) {
  PrivateLoop loop;
  // Without auto-start, a service that is not running gives an error, hence nullptr, instead of
  // being launched. A floating `parameters` is consumed here, so callers do not free it.
  g_dbus_connection_call_with_unix_fd_list(connection, destination, path, interface, method, parameters, reply_type,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(limit.count()), nullptr,
                                           loop.cancellable(), &PrivateLoop::on_ready, &loop);
  GAsyncResult* result = loop.wait(limit);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(connection, &fds, result, &error);
  g_object_unref(result);
  if (error) g_error_free(error);
  if (out_fds) {
    *out_fds = fds;
  } else if (fds) {
    g_object_unref(fds);
  }
  return reply;
}

void disconnect(GDBusConnection* connection) {
  if (!connection) return;
  // The pending close keeps its own reference, so this one can be dropped at once.
  g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace corvel::keepawake::bus
