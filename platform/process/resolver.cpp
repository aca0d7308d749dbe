/*
 * Turns a program name into a path to run. A name with a slash skips the search; a bare one is
 * tried in each folder in order, and the first candidate that passes the file test and then the
 * optional `skip` rule wins. `default_search_folders` builds such a list without filtering it,
 * since `resolve` drops unusable entries itself.
 */
#include "process/resolver.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/paths.hpp"

namespace corvel::process {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // A folder also carries execute bits, hence the regular-file test first. AT_EACCESS checks the
  // effective user and group, where the default would use the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

void append_search_path(std::vector<std::string>& folders, std::string_view value) {
  std::size_t pos = 0;
  // `<=` keeps a trailing empty field: "a:" gives "a" and "", and an empty value gives one "".
  while (pos <= value.size()) {
    auto next = value.find(':', pos);
    if (next == std::string_view::npos) next = value.size();
    folders.emplace_back(value.substr(pos, next - pos));
    pos = next + 1;
  }
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

tl::expected<std::string, Error> ProgramResolver::resolve(std::string_view name) const {
  if (name.empty()) return tl::unexpected(Error::invalid_argument("an empty program name"));
  if (os::has_nul(name)) return tl::unexpected(Error::invalid_argument("a NUL byte in the program name"));
  if (name.find('/') != std::string_view::npos) {
    if (name.front() == '/') return std::string(name);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return tl::unexpected(Error::from_errno(errno));
    return join(cwd, name);
  }
  for (const auto& folder : folders) {
    // The empty test must come first, as `front` needs a character.
    if (folder.empty() || folder.front() != '/' || os::has_nul(folder)) continue;
    std::string candidate = join(folder, name);
    if (!is_executable_file(candidate)) continue;
    // Asked last, so `skip` sees only files that could run.
    if (skip && skip(folder, candidate)) continue;
    return candidate;
  }
  return tl::unexpected(Error::from_errno(ENOENT));
}

std::string own_program_folder() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For "/tool" the slash is at 0, and an empty substring would read as unknown.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::vector<std::string> default_search_folders(std::string_view child_path, const os::EnvSnapshot& own_env) {
  std::vector<std::string> folders;
  append_search_path(folders, child_path);
  if (auto own = own_program_folder(); !own.empty()) folders.push_back(std::move(own));
  folders.emplace_back("/usr/bin");
  folders.emplace_back("/bin");
  if (auto path = own_env.get("PATH")) append_search_path(folders, *path);
  return folders;
}

std::function<bool(const std::string&, const std::string&)> skip_inside(std::string canonical_root) {
  return [root = std::move(canonical_root)](const std::string& folder, const std::string& candidate) {
    if (os::same_path(folder, "/usr/bin") || os::same_path(folder, "/bin")) return false;
    // Passed over when either the folder or the file it names lies in the project; a candidate
    // that cannot be resolved is not trusted either.
    auto real_folder = os::canonicalize(folder);
    auto real_file = os::canonicalize(candidate);
    return !real_folder || !real_file || os::is_within(*real_folder, root) || os::is_within(*real_file, root);
  };
}

}  // namespace corvel::process
