#pragma once
// The diagnostic records of the update commands: one logger with the module as target, no sink
// and its level off, so the records are dropped unless a test attaches a sink.

#include <spdlog/logger.h>

namespace corvel::updates {

spdlog::logger& update_log();

}  // namespace corvel::updates
