#pragma once
// Secure random bytes from the kernel's random source (`getrandom`), and the 64-hex identifiers
// built from them. Failures are returned, never thrown.

#include <cstddef>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "os/error.hpp"

namespace corvel::os {

// Fills `out` with secure random bytes.
tl::expected<void, Error> fill_random(std::span<std::byte> out);

// 32 secure random bytes written as 64 lowercase hexadecimal digits.
tl::expected<std::string, Error> random_hex_id();

}  // namespace corvel::os
