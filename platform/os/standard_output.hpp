#pragma once
// Writing straight to the process's standard output, past the C library's buffer.

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "os/error.hpp"

namespace corvel::os {

// One write of `text` (repeated only when a signal interrupts it): the number of bytes written,
// which may be fewer than asked, or the system's error.
tl::expected<std::size_t, Error> write_standard_output(std::string_view text);

}  // namespace corvel::os
