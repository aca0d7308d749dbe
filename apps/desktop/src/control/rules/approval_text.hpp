#pragma once
// The text of the inspection approval dialog.

#include <string>
#include <string_view>

#include "control/rules/requests.hpp"

namespace corvel::control {

// An argument as the dialog shows it: unchanged when made only of ASCII letters, digits and
// - . _ / : = @; otherwise in double quotes with a backslash before each double quote in it.
// An empty argument shows as nothing.
std::string quote_for_display(std::string_view argument);

// The dialog text: what runs, where, and what is blocked. Paths show every forbidden
// character visibly.
std::string terminal_confirmation_text(const PendingTerminalAction& action);

}  // namespace corvel::control
