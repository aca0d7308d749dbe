#pragma once
// Test fixtures around real tools: a temporary folder, running a program, a throw-away
// certificate authority made with `openssl`, and minisign keys and signatures made with the
// real `minisign`.

#include <filesystem>
#include <string>
#include <vector>

#include "os/testing/temp_folder.hpp"

namespace corvel::updater::testing {

class TempDir : public os::testing::TempFolder {
 public:
  TempDir() : TempFolder("corvel-updater-test") {}
};

struct Ran {
  int status{-1};
  std::string out, err;
};
// Runs a program (absolute path first) with standard input from /dev/null.
Ran run_program(const std::filesystem::path& scratch, std::vector<std::string> argv);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& content);
std::string base64(const std::string& bytes);

struct Certificates {
  std::string ca_file, cert_file, key_file;
};
// A CA and a server certificate for 127.0.0.1 signed by it.
Certificates make_certificates(const std::filesystem::path& dir);

struct MinisignKey {
  std::filesystem::path public_file, secret_file;
  std::string pubkey;  // Base64 text of the public-key file, as the updater settings hold it
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// The same, made once a day and kept in the build tree, so that the test processes (one per
// test) share them; safe when several processes ask at once.
Certificates shared_certificates();
MinisignKey shared_minisign_key(const std::string& name);
// The Base64 text of the signature file that minisign makes for `file` (legacy with -l).
std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false);

}  // namespace corvel::updater::testing
