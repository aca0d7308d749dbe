#pragma once
// The URL Standard's host parser (internal to the URL parser).

#include <string>

#include <tl/expected.hpp>

#include "url/url.hpp"

namespace corvel::url::detail {

// Parses the host text of a URL (UTF-8, tabs and newlines already removed). `opaque` is true for
// URLs whose scheme is not special.
tl::expected<Host, ParseError> parse_host(const std::string& input, bool opaque);

// Domain to ASCII with beStrict false: lower-casing for plain ASCII domains without an "xn--"
// label, UTS #46 with the Standard's settings (ICU) for all others.
tl::expected<std::string, ParseError> domain_to_ascii(const std::string& domain);

}  // namespace corvel::url::detail
