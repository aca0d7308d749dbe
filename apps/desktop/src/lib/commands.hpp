#pragma once
// The result of a command body: a success value, or the sentence the call is rejected with.

#include <string>

#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace corvel {

using CommandResult = tl::expected<shell::Record, std::string>;

}  // namespace corvel
