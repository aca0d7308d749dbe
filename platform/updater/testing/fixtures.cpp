/*
 * Runs the real openssl and minisign programs to make certificates, keys and signatures for tests.
 * Each tool goes through one function that captures its output in scratch files, and a failed tool
 * aborts the test process with its error text. The shared variants build their files in a private
 * staging folder and publish it by a rename, so later calls and other processes reuse a finished
 * set.
 */
#include "updater/testing/fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

// POSIX leaves it to the program to declare this; it passes the caller's environment on to the
// child.
extern char** environ;

namespace corvel::updater::testing {
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Waits for the program to end. The status stays -1 if it could not be started. The path must be
// complete because posix_spawn does not search PATH.
Ran run_program(const fs::path& scratch, std::vector<std::string> argv) {
  // Keeps the output files of concurrent runs in this process apart; separate processes each count
  // from 0 and need separate scratch folders.
  static std::atomic<int> counter{0};
  const int n = counter++;
  const fs::path out = scratch / ("run-" + std::to_string(n) + ".out");
  const fs::path err = scratch / ("run-" + std::to_string(n) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files and not pipes, so a program that writes a lot cannot block while this
  // side only waits for it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> raw;
  // The pointers refer to the strings in argv, which must not change until the program has been
  // started. The list must end with a null pointer.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  Ran ran;
  pid_t pid = 0;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell's convention for signals: a program killed by signal 9 gives 137.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = read_text(out);
  ran.err = read_text(err);
  fs::remove(out);
  fs::remove(err);
  return ran;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits shifted out at the top do not matter, since at most the lowest 12 are still needed
    // and the mask takes six at a time.
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(value >> bits) & 63];
    }
  }
  // Left-over bits are filled with zeros on the right. For the single byte "M" (77), the loop
  // emits 19, "T"; the last two bits give 16, "Q"; padding makes it "TQ==".
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

namespace {
void must(const Ran& ran, const char* what) {
  if (ran.status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, ran.err.c_str());
    std::abort();
  }
}
}  // namespace

Certificates make_certificates(const fs::path& dir) {
  Certificates c{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  // The address must be a subject alternative name of type IP for a client that checks the host to
  // accept 127.0.0.1.
  write_text(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The order matters: the last step signs the request with the CA made here. "-nodes" leaves the
  // keys unencrypted, as nobody can type a passphrase with standard input at /dev/null.
  must(run_program(dir, {OPENSSL_PROGRAM, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", ca_key, "-out", c.ca_file, "-days", "2", "-subj", "/CN=corvel test ca"}),
       "openssl ca");
  must(run_program(dir, {OPENSSL_PROGRAM, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", c.key_file, "-out", csr, "-subj", "/CN=127.0.0.1"}),
       "openssl csr");
  must(run_program(dir, {OPENSSL_PROGRAM, "x509", "-req", "-in", csr, "-CA", c.ca_file, "-CAkey", ca_key,
                         "-CAcreateserial", "-out", c.cert_file, "-days", "2", "-extfile", ext}),
       "openssl sign");
  return c;
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // "-W" makes a key without a password, so that signing can run unattended too.
  must(run_program(dir, {MINISIGN_PROGRAM, "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                         key.secret_file.string()}),
       "minisign -G");
  // The whole file is encoded, its comment line included, not just the key line.
  key.pubkey = base64(read_text(key.public_file));
  return key;
}

// Leaves the signature file next to the signed file and uses that folder for scratch, so it must
// be writable.
std::string minisign_signature(const MinisignKey& key, const fs::path& file, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{MINISIGN_PROGRAM, "-S", "-s",        key.secret_file.string(), "-m",
                                file.string(),    "-x", sig.string()};
  if (legacy) argv.push_back("-l");
  must(run_program(file.parent_path(), argv), "minisign -S");
  return base64(read_text(sig));
}

namespace {

// A folder made by `make` once under the cache; the first process to finish publishes it.
fs::path cached(const std::string& name, const std::function<void(const fs::path&)>& make) {
  const std::time_t now = std::time(nullptr);
  char day[16];
  // The UTC day is part of the folder's name, so a new set is made each day, within the two days
  // the certificates are valid.
  std::strftime(day, sizeof day, "%Y%m%d", std::gmtime(&now));
  const fs::path root = CORVEL_FIXTURE_CACHE;
  const fs::path target = root / (name + "-" + day);
  if (fs::exists(target / "done")) return target;
  fs::create_directories(root);
  static std::atomic<int> counter{0};
  // Staging lies under the same root as the target, because a rename works only within one file
  // system. The process id and the counter keep it unique.
  const fs::path staging = root / (".staging-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(staging);
  make(staging);
  // Written last, so the marker is present only in a folder whose contents are complete.
  write_text(staging / "done", "");
  std::error_code ec;
  // Renaming onto a folder that already has contents fails, so a published set is not replaced.
  fs::rename(staging, target, ec);
  if (ec) fs::remove_all(staging);  // another process was first
  return target;
}

}  // namespace

Certificates shared_certificates() {
  // The returned paths are dropped because they point into the staging folder; the lines below
  // build them from the published one.
  const fs::path dir = cached("certificates", [](const fs::path& d) { make_certificates(d); });
  return Certificates{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
}

MinisignKey shared_minisign_key(const std::string& name) {
  const fs::path dir = cached("minisign-" + name, [&](const fs::path& d) { make_minisign_key(d, name); });
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  key.pubkey = base64(read_text(key.public_file));
  return key;
}

}  // namespace corvel::updater::testing
