#include "updater/updater.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "minisign/base64.hpp"
#include "minisign/minisign.hpp"
#include "os/environment.hpp"
#include "os/unique_fd.hpp"
#include "process/child.hpp"
#include "process/program_end.hpp"
#include "updater/http.hpp"

namespace corvel::updater {
namespace {

constexpr const char* kFolderPrefix = "corvel-update-";
constexpr const char* kInstallerName = "corvel-installer";
// The installer's name while it is written; renamed to kInstallerName once complete and synced.
constexpr const char* kPartialName = "corvel-installer.partial";
// The file whose lock (flock) marks an update folder as held: by the program that writes the
// installer, then by the installer, which inherits it.
constexpr const char* kLockName = "corvel-update.lock";
// How often a new folder is made when checks of other programs remove it before it is locked.
constexpr int kFolderAttempts = 8;

tl::unexpected<UpdaterError> fail(std::string message) { return tl::unexpected(UpdaterError{std::move(message)}); }

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

std::string user_agent(const std::string& version) { return "corvel/" + version; }

std::string errno_text(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Removes an update folder that this program made, with what it may hold.
void remove_update_folder(const std::filesystem::path& folder) {
  for (const char* name : {kPartialName, kInstallerName, kLockName}) ::unlink((folder / name).c_str());
  ::rmdir(folder.c_str());
}

// A new private update folder, and the lock of it that this program holds.
struct UpdateFolder {
  std::filesystem::path path;
  os::UniqueFd lock;
};

// Makes the folder and takes its lock. A check of another program may find the folder before
// its lock is taken and remove it (a check takes the lock before it removes anything); such a
// folder is left to it and a new one is made.
tl::expected<UpdateFolder, UpdaterError> make_update_folder(const std::filesystem::path& root) {
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    std::string folder = (root / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(folder.data()) == nullptr) return fail(errno_text("creating the update folder failed", errno));
    const std::filesystem::path lock_path = std::filesystem::path(folder) / kLockName;
    os::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
      const int code = errno;
      if (code == ENOENT || code == EEXIST) continue;  // another check has it
      ::rmdir(folder.c_str());
      return fail(errno_text("creating the update folder failed", code));
    }
    struct stat status {};
    if (os::retry_on_interrupt([&] { return ::flock(lock.get(), LOCK_EX); }) == 0 &&
        ::fstat(lock.get(), &status) == 0 && status.st_nlink > 0) {
      return UpdateFolder{folder, std::move(lock)};
    }
  }
  return fail(errno_text("creating the update folder failed", EAGAIN));
}

// Writes all of `bytes` to a new file in a new private folder, locked; gives the file's path and
// the folder's lock.
tl::expected<std::pair<std::filesystem::path, os::UniqueFd>, UpdaterError> write_private_copy(
    const std::filesystem::path& root, std::span<const std::uint8_t> bytes) {
  auto made = make_update_folder(root);
  if (!made) return tl::unexpected(made.error());
  const std::filesystem::path& folder = made->path;
  const std::filesystem::path partial = folder / kPartialName;
  const std::filesystem::path file = folder / kInstallerName;
  auto cleanup = [&] { remove_update_folder(folder); };
  os::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) {
    const int code = errno;
    cleanup();
    return fail(errno_text("creating the installer file failed", code));
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        os::retry_on_interrupt([&] { return ::write(fd.get(), bytes.data() + written, bytes.size() - written); });
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      fd.reset();
      cleanup();
      return fail(errno_text("writing the installer failed", code));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const int code = errno;
    cleanup();
    return fail(errno_text("writing the installer failed", code));
  }
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    const int code = errno;
    cleanup();
    return fail(errno_text("writing the installer failed", code));
  }
  // The rename itself reaches the disk before the installer runs from the new name.
  if (os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return std::pair{file, std::move(made->lock)};
}

// Removes the update folders that earlier runs left under `root`: folders (never links) named
// "corvel-update-*" that belong to this user and whose lock no running program holds (one
// writing its installer, or an installer still running). The lock is taken before anything is
// removed; a folder without a lock file gets one. Errors are ignored: a folder that cannot be
// removed now is tried again at the next check.
void remove_earlier_update_folders(const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
    os::UniqueFd lock(::open((it->path() / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// Starts the installer in a process group of its own, with this process's environment, the null
// device as its standard streams and the lock of its folder as descriptor 3 (held while it runs);
// it is not waited for.
tl::expected<void, UpdaterError> start_detached(const std::filesystem::path& program, const std::string& mode_switch,
                                                int folder_lock) {
  process::SpawnOptions spawn;
  spawn.inherited_fd = folder_lock;
  spawn.program = program.string();
  spawn.argv = {program.string(), mode_switch};
  for (const auto& [name, value] : os::EnvSnapshot::process().entries()) spawn.env.push_back(name + "=" + value);
  spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = process::Stdio::Null;
  spawn.end_with_program = false;  // it installs after this program has ended
  tl::expected<process::Child, os::Error> child = tl::unexpected(os::Error{});
  // Another thread's spawn may hold a copy of the file's write descriptor for an instant.
  for (int attempt = 0; attempt < 50; ++attempt) {
    child = process::spawn(spawn);
    if (child || child.error().code != ETXTBSY) break;
    ::usleep(10'000);
  }
  if (!child) return fail("starting the installer failed: " + child.error().message);
  return {};
}

// The system's temporary folder: TMPDIR when it is absolute, else /tmp.
std::filesystem::path system_temp_folder() {
  const auto tmpdir = os::EnvSnapshot::process().get("TMPDIR");
  if (tmpdir && !tmpdir->empty() && (*tmpdir)[0] == '/') return *tmpdir;
  return "/tmp";
}

}  // namespace

void exit_process(int status) { process::end_program(status); }

std::string describe_updater_error(const UpdaterError& error) { return error.message; }

tl::expected<Updater, UpdaterError> Updater::build(const nlohmann::json& settings, std::string current_version,
                                                   Options options) {
  if (!settings.is_object()) return fail("the updater is not configured");
  Updater updater;
  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail("no updater endpoint is configured");
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("an updater endpoint is not text");
    const auto& url = endpoint.get_ref<const std::string&>();
    if (!is_https(url)) return fail("the updater endpoint does not use https: " + url);
    updater.endpoints_.push_back(url);
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return fail("no updater public key is configured");
  updater.pubkey_ = pubkey->get<std::string>();

  std::string mode = "passive";
  if (const auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
    if (const auto m = windows->find("installMode"); m != windows->end()) {
      if (!m->is_string()) return fail("the install mode is not text");
      mode = m->get<std::string>();
    }
  }
  if (mode == "passive") {
    updater.install_switch_ = "--passive";
  } else if (mode == "basicUi") {
    updater.install_switch_ = "--basic-ui";
  } else if (mode == "quiet") {
    updater.install_switch_ = "--quiet";
  } else {
    return fail("unknown install mode: " + mode);
  }
  updater.current_version_ = std::move(current_version);
  updater.options_ = std::move(options);
  if (!SemVer::parse(updater.current_version_)) {
    return fail("the running version is not a semantic version: " + updater.current_version_);
  }
  return updater;
}

std::filesystem::path Updater::temp_root() const {
  return options_.temp_root.empty() ? system_temp_folder() : options_.temp_root;
}

tl::expected<std::optional<Update>, UpdaterError> Updater::check_for_update() const {
  remove_earlier_update_folders(temp_root());
  const SemVer current = *SemVer::parse(current_version_);
  UpdaterError last{"no updater endpoint is configured"};
  for (const auto& endpoint : endpoints_) {
    HttpRequest request;
    request.url = expand_endpoint(endpoint, current_version_);
    request.accept = "application/json";
    request.max_bytes = options_.limits.max_feed_bytes;
    request.total_timeout = options_.limits.feed_timeout;
    auto response = http_get(request, options_, user_agent(current_version_));
    if (!response) {
      last = response.error();
      continue;
    }
    if (response->status == 204) return std::optional<Update>{};
    if (response->status < 200 || response->status >= 300) {
      last = UpdaterError{request.url + ": the feed answered status " + std::to_string(response->status)};
      continue;
    }
    auto release =
        parse_feed(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    if (!release) {
      last = UpdaterError{request.url + ": " + release.error()};
      continue;
    }
    if (!(release->parsed > current)) return std::optional<Update>{};
    Update update;
    update.version = release->version;
    update.current_version = current_version_;
    update.notes = std::move(release->notes);
    update.pub_date = release->pub_date;
    update.download_url = std::move(release->url);
    update.signature = std::move(release->signature);
    return std::optional<Update>(std::move(update));
  }
  return tl::unexpected(last);
}

tl::expected<std::vector<std::uint8_t>, UpdaterError> Updater::download_update(const Update& update,
                                                                               const ChunkCallback& on_chunk,
                                                                               const FinishCallback& on_finish) const {
  if (!is_https(update.download_url)) return fail("the package address does not use https: " + update.download_url);
  HttpRequest request;
  request.url = update.download_url;
  request.accept = "application/octet-stream";
  request.max_bytes = options_.limits.max_package_bytes;
  request.total_timeout = options_.limits.package_timeout;
  request.on_body = [&on_chunk](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) {
    if (on_chunk) on_chunk(piece.size(), total);
  };
  auto response = http_get(request, options_, user_agent(current_version_));
  if (!response) return tl::unexpected(response.error());
  if (response->status < 200 || response->status >= 300) {
    return fail(request.url + ": the package answered status " + std::to_string(response->status));
  }
  if (on_finish) on_finish();
  if (auto verified = verify_package_signature(response->body, update.signature, pubkey_); !verified) {
    return tl::unexpected(verified.error());
  }
  return std::move(response->body);
}

tl::expected<void, UpdaterError> Updater::install_update(const Update&, std::span<const std::uint8_t> package) const {
  auto written = write_private_copy(temp_root(), package);
  if (!written) return tl::unexpected(written.error());
  const auto& [file, lock] = *written;
  if (auto started = start_detached(file, install_switch_, lock.get()); !started) {
    remove_update_folder(file.parent_path());
    return tl::unexpected(started.error());
  }
  options_.exit(0);
  return {};
}

void Updater::restart_app() const { options_.exit(0); }

tl::expected<void, UpdaterError> verify_package_signature(std::span<const std::uint8_t> package,
                                                          const std::string& signature_text,
                                                          const std::string& pubkey_text) {
  auto key_file = minisign::base64_decode(pubkey_text);
  if (!key_file) return fail("the updater public key is not valid base64: " + key_file.error());
  auto signature_file = minisign::base64_decode(signature_text);
  if (!signature_file) return fail("the update signature is not valid base64: " + signature_file.error());
  auto key = minisign::PublicKey::from_text(
      std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (!key) {
    return fail("the updater public key is not usable: " + std::string(minisign::kind_name(key.error().kind)) + " (" +
                key.error().detail + ")");
  }
  auto signature = minisign::Signature::from_text(
      std::string_view(reinterpret_cast<const char*>(signature_file->data()), signature_file->size()));
  if (!signature) {
    return fail("the update signature is not usable: " + std::string(minisign::kind_name(signature.error().kind)) +
                " (" + signature.error().detail + ")");
  }
  if (auto verified = minisign::verify(*key, *signature, package); !verified) {
    return fail("the update signature does not verify: " + std::string(minisign::kind_name(verified.error().kind)) +
                " (" + verified.error().detail + ")");
  }
  return {};
}

}  // namespace corvel::updater
