#pragma once
// Time-limited D-Bus calls with GDBus: each runs on a private main context of the calling
// thread and is cancelled when its limit passes. Connections are made to an explicit address
// only, so no bus is launched on demand.

#include <gio/gio.h>

#include <chrono>
#include <string>

namespace corvel::keepawake::bus {

// A connection to the message bus at `address`, or nullptr. The caller owns the reference.
GDBusConnection* connect(const std::string& address, std::chrono::milliseconds limit);

// Calls a method; the reply (owned by the caller) or nullptr. `out_fds`, when given, receives
// the file descriptors of the reply (owned by the caller).
GVariant* call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply_type,
               std::chrono::milliseconds limit, GUnixFDList** out_fds = nullptr);

// Closes and drops the connection without waiting.
void disconnect(GDBusConnection* connection);

}  // namespace corvel::keepawake::bus
