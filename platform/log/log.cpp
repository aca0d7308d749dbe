/*
 * Creates a silent logger on the first request for a name and shares it afterwards.
 */
#include "log/log.hpp"

#include <map>
#include <mutex>

namespace corvel::log {

std::shared_ptr<spdlog::logger> target(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::lock_guard lock(mutex);
  // A new name gets a null entry here, which the check below fills.
  auto& logger = loggers[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name);  // no sink
    logger->set_level(spdlog::level::off);
  }
  return logger;
}

}  // namespace corvel::log
