#pragma once
// The external-link opener: hands a URL to the desktop's default handler for its scheme without
// waiting for the program that handles it.

#include <string>

#include <tl/expected.hpp>

namespace corvel::shell {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // The error is a technical description (it reaches only a dropped diagnostic record).
  virtual tl::expected<void, std::string> open(const std::string& url) = 0;
};

}  // namespace corvel::shell
