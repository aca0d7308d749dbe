#pragma once
// The readers of the `request` key of the two approved-action requests (terminal_request.cpp and
// visual_request.cpp). The error is the reader's reason; the dispatcher wraps it in the shell's
// refusal text.

#include <string>

#include <tl/expected.hpp>

#include "control/rules/requests.hpp"
#include "shell/invocation.hpp"

namespace corvel::control {

tl::expected<TerminalRequest, std::string> read_terminal_request(const shell::Json& value);
tl::expected<VisualActionRequest, std::string> read_visual_request(const shell::Json& value);

}  // namespace corvel::control
