#pragma once
// The logging facade: one spdlog logger per target ("corvel_lib", ...), created without any sink
// and with its level off, so every record is dropped. Never spdlog's default logger, which writes
// to standard output. The loggers are not entered in spdlog's registry.
//
//   corvel::log::target("corvel_lib")->warn("could not open external URL: {}", description);

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace corvel::log {

// The logger of `name`, the same one on every call. Safe from any thread.
std::shared_ptr<spdlog::logger> target(const std::string& name);

}  // namespace corvel::log
