#pragma once

namespace corvel::process {

// Ignores SIGPIPE for the whole process, so a write to a pipe whose reader is gone fails with
// a broken-pipe error instead of ending the program. Call once early in main.
void ignore_sigpipe();

}  // namespace corvel::process
