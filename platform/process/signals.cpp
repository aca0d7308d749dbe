/*
 * Sets SIGPIPE to ignored through sigaction; an ignored signal stays ignored across exec.
 */
#include "process/signals.hpp"

#include <csignal>

namespace corvel::process {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace corvel::process
