#pragma once
// A connection to an X server on which every step keeps a deadline, whatever the server does: the
// socket is connected by this file (a stale forwarded display may accept and never answer), the
// connection setup runs while a watchdog shuts the socket down at the deadline, and each reply is
// awaited by polling the socket until the deadline. XCB speaks the protocol; nothing here can
// call an error handler that ends the program, as Xlib's does when a connection breaks.
//
//   auto x = XConnection::open(":0", authority_file, steady_clock::now() + 500ms);
//   if (x) { auto sequence = x->send(...); auto reply = x->reply(sequence, deadline); }
//
// Displays, as X clients read them: ":N", ":N.S", "unix:N" and "unix/host:N" (the abstract
// socket, then /tmp/.X11-unix/XN), and "host:N", "tcp/host:N", "inet/host:N" (IPv4 only),
// "inet6/host:N" (IPv6 only) over TCP port 6000 + N, where host is a name, a numeric address or
// an IPv6 address in brackets. A name is looked up on a
// thread of its own and awaited only until the deadline, which the connection keeps too.
// Authorization: the MIT-MAGIC-COOKIE-1 entry for the display in the authority file, else none.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct xcb_connection_t;

namespace corvel::keepawake {

using Deadline = std::chrono::steady_clock::time_point;

class XConnection {
 public:
  static std::optional<XConnection> open(const std::string& display, const std::optional<std::string>& authority_file,
                                         Deadline deadline);
  XConnection(XConnection&& other) noexcept;
  XConnection& operator=(XConnection&&) = delete;
  XConnection(const XConnection&) = delete;
  ~XConnection();

  // The major opcode of the extension `name`, when the server has it; nothing also when the
  // server does not answer by the deadline.
  std::optional<std::uint8_t> extension_opcode(const std::string& name, Deadline deadline);
  // Sends one request of an extension: `body` is the request without its first four bytes
  // (opcode, minor opcode, length), a multiple of four bytes long. Gives its sequence number.
  unsigned send(std::uint8_t major_opcode, std::uint8_t minor_opcode, std::span<const std::uint8_t> body,
                bool has_reply);
  // The reply (or, for a request without one, the end of a round trip made after it) by the
  // deadline: the reply's bytes, or nothing after an error, a broken connection or the deadline.
  std::optional<std::string> reply(unsigned sequence, Deadline deadline);
  // A round trip: true when the server has handled every request sent before it by the deadline.
  bool sync(Deadline deadline);

 private:
  explicit XConnection(xcb_connection_t* connection) : connection_(connection) {}
  xcb_connection_t* connection_;
};

}  // namespace corvel::keepawake
