#pragma once
// One HTTPS GET with the component's network rules (see updater.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "updater/updater.hpp"

namespace corvel::updater {

struct HttpRequest {
  std::string url;
  std::string accept;
  std::uint64_t max_bytes{0};
  std::optional<std::chrono::milliseconds> total_timeout;
  // Called with each body piece of a 2xx answer and the announced size, if any.
  std::function<void(std::span<const std::uint8_t>, std::optional<std::uint64_t>)> on_body;
};

struct HttpResponse {
  long status{0};
  std::vector<std::uint8_t> body;
};

tl::expected<HttpResponse, UpdaterError> http_get(const HttpRequest& request, const Options& options,
                                                  const std::string& user_agent);

}  // namespace corvel::updater
