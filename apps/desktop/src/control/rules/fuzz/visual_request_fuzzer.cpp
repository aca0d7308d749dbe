// Fuzzes reading, checking and describing visual action requests. An accepted request must stay
// within the limits the checks promise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/rules/request_readers.hpp"
#include "control/rules/text_rules.hpp"
#include "control/rules/visual_request.hpp"

namespace {

using namespace corvel::control;

void require(bool condition) {
  if (!condition) std::abort();
}

// One overload for each action, chosen by std::visit. An action type that no overload takes fails
// to compile, so a new one needs its limits here.
struct Limits {
  void operator()(const CaptureScreen& a) const {
    // An absent size counts as the maximum and passes both tests, so only a size given in the
    // request can fail them.
    require(a.max_width.value_or(MAX_CAPTURE_WIDTH) >= MIN_CAPTURE_EDGE);
    require(a.max_width.value_or(MAX_CAPTURE_WIDTH) <= MAX_CAPTURE_WIDTH);
    require(a.max_height.value_or(MAX_CAPTURE_HEIGHT) >= MIN_CAPTURE_EDGE);
    require(a.max_height.value_or(MAX_CAPTURE_HEIGHT) <= MAX_CAPTURE_HEIGHT);
  }
  void operator()(const MouseMove& a) const {
    require(std::isfinite(a.x) && std::isfinite(a.y) && std::fabs(a.x) <= 1e5 && std::fabs(a.y) <= 1e5);
  }
  void operator()(const MouseClick& a) const {
    require(std::isfinite(a.x) && std::isfinite(a.y) && std::fabs(a.x) <= 1e5 && std::fabs(a.y) <= 1e5);
    require(a.click_count.value_or(1) == 1 || a.click_count.value_or(1) == 2);
  }
  void operator()(const Scroll& a) const {
    require(a.delta_x >= -2000 && a.delta_x <= 2000 && a.delta_y >= -2000 && a.delta_y <= 2000);
    // Zero on one axis is fine, but a scroll that moves on neither axis must have been refused.
    require(a.delta_x != 0 || a.delta_y != 0);
  }
  void operator()(const TypeText& a) const {
    require(!a.text.empty() && a.text.size() <= MAX_TYPED_TEXT_BYTES && is_clean_text(a.text));
  }
  void operator()(const KeyPress& a) const { require(a.modifiers.size() <= MAX_KEY_MODIFIERS); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto json = corvel::shell::Json::parse(input, nullptr, false);
  if (json.is_discarded()) return 0;
  auto request = read_visual_request(json);
  if (!request) {
    // A refusal has to come with a sentence, whatever the input was.
    require(!request.error().empty());
    return 0;
  }
  // The limits bind only requests that pass the check. One that could be read but fails it is
  // dropped without further tests, while an accepted one must also yield a dialog text.
  if (check_visual_request(*request)) {
    std::visit(Limits{}, request->action);
    require(!visual_confirmation_text(*request).empty());
  }
  return 0;
}
