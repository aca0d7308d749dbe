/*
 * Makes a single write to descriptor 1 and reports its count, so a caller that needs all the text
 * out must call again with the rest.
 */
#include "os/standard_output.hpp"

#include <unistd.h>

#include "os/unique_fd.hpp"

namespace corvel::os {

tl::expected<std::size_t, Error> write_standard_output(std::string_view text) {
  const ssize_t written = retry_on_interrupt([&] { return ::write(STDOUT_FILENO, text.data(), text.size()); });
  if (written < 0) return tl::unexpected(Error::from_errno(errno));
  return static_cast<std::size_t>(written);
}

}  // namespace corvel::os
