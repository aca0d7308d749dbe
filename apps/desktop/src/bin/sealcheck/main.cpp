// sealcheck: verifies an update package against a minisign signature file and an encoded
// public key. Arguments are taken as the bytes the system gives; paths are opened as they are.
#include <cstdio>
#include <string>
#include <vector>

#include "minisign/minisign.hpp"
#include "sealcheck.hpp"

int main(int argc, char** argv) {
  corvel::minisign::Blake2b512::start_library_for_hashing_only();
  std::vector<std::string> args(argv, argv + argc);
  auto result = corvel::sealcheck::sealcheck_main(args);
  if (!result) {
    const std::string line = "Error: " + corvel::sealcheck::debug_form(result.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  const std::string line = *result + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
