#include <cstdint>
#include <cstring>
#include <optional>

#include "keepawake/inhibitors.hpp"
#include "keepawake/x11_connection.hpp"

namespace corvel::keepawake {
namespace {

// The screen-saver extension's requests used here (its protocol 1.1).
constexpr const char* kExtension = "MIT-SCREEN-SAVER";
constexpr std::uint8_t kQueryVersion = 0;
constexpr std::uint8_t kSuspend = 5;

// Suspends the X server's screen saver (and its display power management) while held. The
// connection is this inhibitor's own, opened on the keep-awake thread and kept open, because
// the server ends the suspend when the client that asked for it disconnects. Holding and
// releasing each finish within the call limit, whatever the server does.
class X11ScreenSaverInhibitor final : public Inhibitor {
 public:
  explicit X11ScreenSaverInhibitor(const LinuxSettings& settings)
      : display_name_(settings.display), authority_file_(settings.authority_file), limit_(settings.call_limit) {}
  ~X11ScreenSaverInhibitor() override { release(); }

  bool hold() override {
    if (!display_name_ || display_name_->empty()) return false;
    const Deadline deadline = std::chrono::steady_clock::now() + limit_;
    auto connection = XConnection::open(*display_name_, authority_file_, deadline);
    if (!connection) return false;
    auto opcode = connection->extension_opcode(kExtension, deadline);
    if (!opcode || !supports_suspend(*connection, *opcode, deadline)) return false;
    suspend(*connection, *opcode, true);
    if (!connection->sync(deadline)) return false;
    connection_.emplace(std::move(*connection));
    opcode_ = *opcode;
    return true;
  }

  void release() override {
    if (!connection_) return;
    suspend(*connection_, opcode_, false);
    (void)connection_->sync(std::chrono::steady_clock::now() + limit_);
    connection_.reset();
  }

 private:
  static bool supports_suspend(XConnection& connection, std::uint8_t opcode, Deadline deadline) {
    const std::uint8_t wanted[4] = {1, 1, 0, 0};  // client major and minor version, padding
    auto answer = connection.reply(connection.send(opcode, kQueryVersion, wanted, true), deadline);
    if (!answer || answer->size() < 12) return false;
    std::uint16_t major = 0, minor = 0;
    std::memcpy(&major, answer->data() + 8, sizeof major);
    std::memcpy(&minor, answer->data() + 10, sizeof minor);
    return major > 1 || (major == 1 && minor >= 1);
  }

  static void suspend(XConnection& connection, std::uint8_t opcode, bool on) {
    const std::uint32_t value = on ? 1 : 0;
    std::uint8_t body[4];
    std::memcpy(body, &value, sizeof body);
    (void)connection.send(opcode, kSuspend, body, false);
  }

  std::optional<std::string> display_name_;
  std::optional<std::string> authority_file_;
  std::chrono::milliseconds limit_;
  std::optional<XConnection> connection_;
  std::uint8_t opcode_{0};
};

}  // namespace

std::unique_ptr<Inhibitor> x11_screen_saver_inhibitor(const LinuxSettings& settings) {
  return std::make_unique<X11ScreenSaverInhibitor>(settings);
}

}  // namespace corvel::keepawake
