#include "keepawake/x11_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/unique_fd.hpp"

namespace corvel::keepawake {
namespace {

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

int milliseconds_left(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True once `fd` is ready for `events` before the deadline.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int left = milliseconds_left(deadline);
    if (left == 0) return false;
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A display name as X clients read it: [protocol/][host]:number[.screen], the host of an IPv6
// address in brackets or bare.
struct DisplayAddress {
  std::string protocol;  // "", "tcp", "inet", "inet6" or "unix"
  std::string host;      // empty or "unix" without a protocol: this machine's socket
  std::string number;
};

std::optional<DisplayAddress> parse_display(const std::string& display) {
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  DisplayAddress address;
  const auto slash = display.rfind('/', colon);
  const std::size_t host_start = slash == std::string::npos ? 0 : slash + 1;
  if (slash != std::string::npos) address.protocol = display.substr(0, slash);
  address.host = display.substr(host_start, colon - host_start);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  std::size_t i = colon + 1;
  while (i < display.size() && display[i] >= '0' && display[i] <= '9') address.number.push_back(display[i++]);
  if (address.number.empty() || address.number.size() > 5) return std::nullopt;
  if (i < display.size() && display[i] != '.') return std::nullopt;
  return address;
}

// A non-blocking connect, finished within the deadline.
bool connect_within(int fd, const sockaddr* address, socklen_t length, Deadline deadline) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!wait_for(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

os::UniqueFd connect_local(const std::string& number, Deadline deadline) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The abstract name first, as the X libraries try it, then the file.
  for (bool abstract : {true, false}) {
    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, deadline)) return fd;
  }
  return {};
}

struct TcpPeer {
  os::UniqueFd fd;
  bool loopback{false};
  unsigned short family{kFamilyInternet};
  std::string address;  // the peer's address bytes, for the authority file
};

// One address of a host, as the system's lookup gives it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length{0};
};

// What a lookup found; shared with its thread, which may outlive the wait for it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done{false};
  std::vector<SocketAddress> addresses;
};

// The TCP addresses of `host` (a name or a numeric address) in the order the system gives them.
// The lookup has no time limit of its own, so it runs on a thread of its own, and the answer is
// awaited only until the deadline; a lookup that takes longer finishes alone and is dropped.
std::vector<SocketAddress> look_up_within(const std::string& host, int family, std::uint16_t port, Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, family, port] {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::vector<SocketAddress> addresses;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
          if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
          SocketAddress address;
          std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
          address.length = entry->ai_addrlen;
          addresses.push_back(address);
        }
        ::freeaddrinfo(found);
      }
      {
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->done = true;
      }
      lookup->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread: nothing is looked up
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_changed.wait_until(lock, deadline, [&] { return lookup->done; })) return {};
  return std::move(lookup->addresses);
}

// Connects to display `number` of `host` over TCP (port 6000 + number), trying the host's
// addresses in order, all within the deadline. `protocol` "inet" takes only IPv4 addresses,
// "inet6" only IPv6 ones.
std::optional<TcpPeer> connect_tcp(const std::string& protocol, const std::string& host, const std::string& number,
                                   Deadline deadline) {
  const int family = protocol == "inet" ? AF_INET : protocol == "inet6" ? AF_INET6 : AF_UNSPEC;
  const auto port = static_cast<std::uint16_t>(6000 + std::stoi(number));
  if (host.empty()) return std::nullopt;  // "tcp/:N" names no host, as X clients read it
  for (const auto& candidate : look_up_within(host, family, port, deadline)) {
    const auto* address = reinterpret_cast<const sockaddr*>(&candidate.storage);
    TcpPeer peer;
    if (address->sa_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(candidate.storage);
      peer.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
      peer.address.assign(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    } else if (address->sa_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(candidate.storage);
      peer.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
      peer.family = kFamilyInternet6;
      peer.address.assign(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
    } else {
      continue;
    }
    peer.fd = os::UniqueFd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (peer.fd && connect_within(peer.fd.get(), address, candidate.length, deadline)) return peer;
  }
  return std::nullopt;
}

// The cookie of the display in the authority file (a regular file only, never waited on).
struct Cookie {
  std::string name, data;
};

std::optional<Cookie> find_cookie(const std::optional<std::string>& authority_file, unsigned short family,
                                  const std::string& address, const std::string& number) {
  if (!authority_file) return std::nullopt;
  os::UniqueFd fd(::open(authority_file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return std::nullopt;
  fd.release();
  std::optional<Cookie> found;
  while (Xauth* entry = XauReadAuth(file)) {
    auto text = [](const char* bytes, unsigned short length) { return std::string(bytes, length); };
    const bool family_matches = entry->family == FamilyWild || entry->family == family;
    const bool address_matches = entry->family == FamilyWild || text(entry->address, entry->address_length) == address;
    const bool number_matches = entry->number_length == 0 || text(entry->number, entry->number_length) == number;
    if (!found && family_matches && address_matches && number_matches &&
        text(entry->name, entry->name_length) == kCookieName) {
      found = Cookie{text(entry->name, entry->name_length), text(entry->data, entry->data_length)};
    }
    XauDisposeAuth(entry);
  }
  std::fclose(file);
  return found;
}

// Shuts the socket down at the deadline unless disarmed first (when it goes away), so a setup
// that blocks on a server that never answers ends with a broken connection.
class Watchdog {
 public:
  Watchdog(int fd, Deadline deadline)
      : thread_([this, fd, deadline] {
          std::unique_lock lock(mutex_);
          if (!disarmed_changed_.wait_until(lock, deadline, [this] { return disarmed_; })) ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    disarmed_changed_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable disarmed_changed_;
  bool disarmed_{false};
  std::thread thread_;
};

}  // namespace

std::optional<XConnection> XConnection::open(const std::string& display,
                                             const std::optional<std::string>& authority_file, Deadline deadline) {
  auto address = parse_display(display);
  if (!address) return std::nullopt;
  os::UniqueFd fd;
  std::optional<Cookie> cookie;
  char hostname[256] = {};
  const bool named = ::gethostname(hostname, sizeof hostname - 1) == 0;
  const bool local =
      address->protocol == "unix" || (address->protocol.empty() && (address->host.empty() || address->host == "unix"));
  const bool tcp = address->protocol.empty() || address->protocol == "tcp" || address->protocol == "inet" ||
                   address->protocol == "inet6";
  if (local) {
    fd = connect_local(address->number, deadline);
    if (named) cookie = find_cookie(authority_file, FamilyLocal, hostname, address->number);
  } else if (!tcp) {
    return std::nullopt;
  } else {
    auto peer = connect_tcp(address->protocol, address->host, address->number, deadline);
    if (!peer) return std::nullopt;
    fd = std::move(peer->fd);
    if (peer->loopback && named) {
      cookie = find_cookie(authority_file, FamilyLocal, hostname, address->number);
    } else {
      cookie = find_cookie(authority_file, peer->family, peer->address, address->number);
    }
  }
  if (!fd) return std::nullopt;

  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  }
  xcb_connection_t* connection = nullptr;
  try {
    Watchdog watchdog(fd.get(), deadline);
    // XCB owns the descriptor from here on, also when the setup fails.
    connection = xcb_connect_to_fd(fd.release(), cookie ? &auth : nullptr);
  } catch (const std::system_error&) {
    // No watchdog thread: the setup is not tried.
    return std::nullopt;
  }
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::nullopt;
  }
  return XConnection(connection);
}

XConnection::XConnection(XConnection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

XConnection::~XConnection() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::optional<std::string> XConnection::reply(unsigned sequence, Deadline deadline) {
  if (xcb_flush(connection_) <= 0) return std::nullopt;
  for (;;) {
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &answer, &error) != 0) {
      std::free(error);
      if (answer == nullptr) return std::nullopt;
      const auto* generic = static_cast<const xcb_generic_reply_t*>(answer);
      std::string bytes(static_cast<const char*>(answer), 32 + std::size_t{generic->length} * 4);
      std::free(answer);
      return bytes;
    }
    if (xcb_connection_has_error(connection_) != 0) return std::nullopt;
    if (!wait_for(xcb_get_file_descriptor(connection_), POLLIN, deadline)) return std::nullopt;
  }
}

std::optional<std::uint8_t> XConnection::extension_opcode(const std::string& name, Deadline deadline) {
  const auto cookie = xcb_query_extension(connection_, static_cast<std::uint16_t>(name.size()), name.c_str());
  const auto bytes = reply(cookie.sequence, deadline);
  if (!bytes || bytes->size() < sizeof(xcb_query_extension_reply_t)) return std::nullopt;
  xcb_query_extension_reply_t answer{};
  std::memcpy(&answer, bytes->data(), sizeof answer);
  if (!answer.present) return std::nullopt;
  return answer.major_opcode;
}

unsigned XConnection::send(std::uint8_t major_opcode, std::uint8_t minor_opcode, std::span<const std::uint8_t> body,
                           bool has_reply) {
  std::vector<std::uint8_t> request(4 + body.size());
  request[1] = minor_opcode;  // XCB sets the major opcode and the length
  std::memcpy(request.data() + 4, body.data(), body.size());
  iovec parts[3] = {};  // XCB uses the two entries before the request
  parts[2].iov_base = request.data();
  parts[2].iov_len = request.size();
  xcb_protocol_request_t protocol{};
  protocol.count = 1;
  protocol.ext = nullptr;  // the opcode is known: XCB must not look the extension up itself
  protocol.opcode = major_opcode;
  protocol.isvoid = has_reply ? 0 : 1;
  return xcb_send_request(connection_, has_reply ? XCB_REQUEST_CHECKED : 0, parts + 2, &protocol);
}

bool XConnection::sync(Deadline deadline) {
  const auto cookie = xcb_get_input_focus(connection_);
  return reply(cookie.sequence, deadline).has_value();
}

}  // namespace corvel::keepawake
