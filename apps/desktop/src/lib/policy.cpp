/*
 * Builds the policy as one string: the fixed directives first, then connect-src, which starts at
 * 'self' and gains each IPC source and a non-empty API origin.
 */
#include "lib/policy.hpp"

namespace corvel {

std::string security_policy(std::string_view api_origin) {
  std::string connect = "connect-src 'self'";
  for (auto source : kIpcSources) {
    connect += ' ';
    connect += source;
  }
  if (!api_origin.empty()) {
    connect += ' ';
    connect += api_origin;
  }
  return "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
         "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
         connect;
}

}  // namespace corvel
