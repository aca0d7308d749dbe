/*
 * Hands out the one logger that the update code writes to.
 */
#include "updates/log.hpp"

#include "log/log.hpp"
#include "updates/texts.hpp"

namespace corvel::updates {

spdlog::logger& update_log() {
  // Looked up once, on first use; the static pointer keeps the returned reference valid.
  static const std::shared_ptr<spdlog::logger> logger = log::target(std::string(kLogTarget));
  return *logger;
}

}  // namespace corvel::updates
