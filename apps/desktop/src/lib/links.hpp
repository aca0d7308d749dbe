#pragma once
// The external-link policy: the single gate through which the page opens web and e-mail links.

#include <string>

#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace corvel {

// Checks `url` and hands its normalised form to the link opener; the error is the sentence the
// call is rejected with.
tl::expected<void, std::string> open_external_url(shell::App& app, const std::string& url);

}  // namespace corvel
