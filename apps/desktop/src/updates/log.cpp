#include "updates/log.hpp"

#include <memory>

#include "updates/texts.hpp"

namespace corvel::updates {

spdlog::logger& update_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>(std::string(kLogTarget));
    made->set_level(spdlog::level::off);
    return made;
  }();
  return *logger;
}

}  // namespace corvel::updates
