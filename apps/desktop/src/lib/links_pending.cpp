// Placeholder until the link policy lands with the URL parser.
#include "lib/links.hpp"

namespace corvel {

tl::expected<void, std::string> open_external_url(shell::App&, const std::string&) {
  return tl::unexpected(std::string("This command is not available yet."));
}

}  // namespace corvel
