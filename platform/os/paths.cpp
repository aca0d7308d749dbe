/*
 * Canonicalizes paths through the file system and compares them as text, one component at a time.
 * The comparisons never look at the disk, so two names for one file through a link differ until
 * both have been canonicalized.
 */
#include "os/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace corvel::os {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

tl::expected<std::string, Error> canonicalize(std::string_view path) {
  if (has_nul(path)) return tl::unexpected(Error::invalid_argument("a NUL byte in the path"));
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return tl::unexpected(Error::from_errno(errno));
  return std::string(resolved.get());
}

// The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto next = std::min(path.find('/', pos), path.size());
    const auto part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    // After the last part pos is size + 1, which ends the loop; "/a//b" gives "/", "a", "b".
    pos = next + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool is_within(std::string_view child, std::string_view root) {
  const auto c = path_components(child);
  const auto r = path_components(root);
  // The size check comes first because std::equal reads r.size() items from c.
  return c.size() >= r.size() && std::equal(r.begin(), r.end(), c.begin());
}

}  // namespace corvel::os
