#pragma once
// One call from the page to a native command, as the shell hands it to the command handler.
//
// The bridge's shape (see bridge.js for the page side):
//   page:   window.__CORVEL__.core.invoke(name, args) -> Promise
//   native: Invocation{command, payload, responder}; the responder answers exactly once with
//           an Answer: a success value, or a rejection value (a JSON string for every rejection
//           this program makes). An invocation destroyed without an answer rejects with
//           kDroppedAnswer, so a promise never hangs and never resolves with undefined.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvel::shell {

using Json = nlohmann::json;            // generic values: arguments, sorted objects
using Record = nlohmann::ordered_json;  // answer records: keys in declaration order
using Answer = tl::expected<Record, Record>;

inline constexpr const char* kDroppedAnswer = "The command ended without an answer.";

// A JSON object of arguments, or raw bytes (which no command of this program accepts).
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

class Invocation {
 public:
  using Responder = std::function<void(Answer)>;

  Invocation(std::string command, Payload payload, Responder responder)
      : command_(std::move(command)), payload_(std::move(payload)), responder_(std::move(responder)) {}
  Invocation(Invocation&& other) noexcept
      : command_(std::move(other.command_)),
        payload_(std::move(other.payload_)),
        responder_(std::exchange(other.responder_, nullptr)) {}
  Invocation& operator=(Invocation&&) = delete;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation() {
    if (responder_) answer(tl::unexpected(Record(kDroppedAnswer)));
  }

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }
  bool answered() const { return !responder_; }

  // Answers the call; later answers are ignored.
  void answer(Answer answer) {
    if (auto responder = std::exchange(responder_, nullptr)) responder(std::move(answer));
  }
  void resolve(Record value) { answer(std::move(value)); }
  void reject_with_text(const std::string& text) { answer(tl::unexpected(Record(text))); }

 private:
  std::string command_;
  Payload payload_;
  Responder responder_;
};

}  // namespace corvel::shell
