#pragma once
// The diagnostic records of the update commands: the logging facade's logger of the target
// "corvel_lib::updates" (no sink, level off, so the records are dropped unless a test attaches
// a sink).

#include <spdlog/logger.h>

namespace corvel::updates {

spdlog::logger& update_log();

}  // namespace corvel::updates
