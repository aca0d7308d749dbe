// Feeds arbitrary bytes through the release-feed reader, the date reader and the version order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = corvel::updater::parse_feed(text);
  if (release) (void)(release->parsed < *corvel::updater::SemVer::parse("0.5.0"));
  (void)corvel::updater::parse_rfc3339(text);
  if (auto v = corvel::updater::SemVer::parse(text)) (void)(*v <=> *v);
  (void)corvel::updater::expand_endpoint(text, "0.5.0");
  return 0;
}
