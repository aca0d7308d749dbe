// Test helper: a child that lists its own open descriptors. It prints one line on standard
// output, shaped as the reply to the first request of an MCP client so that a server started
// from it answers with the list:
//
//   {"id":1,"jsonrpc":"2.0","result":{"descriptors":["0 /dev/null","1 pipe","2 pipe"]}}
//
// Each entry is the descriptor's number and what it refers to ("pipe", "socket" or
// "anon_inode" without their inode numbers, else the path). Started as an installer (its first
// argument "--passive"), whose streams are all the null device, it writes the line to the file
// "descriptors" beside itself instead. Then it reads its standard input to the end, so that a
// client can still write to it.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

std::string target_of(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return "?";
  std::string target(buffer, static_cast<std::size_t>(n));
  for (const char* kind : {"pipe:", "socket:", "anon_inode:"}) {
    if (target.rfind(kind, 0) == 0) return std::string(kind, std::string(kind).size() - 1);
  }
  return target;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 2;
  std::set<int> open;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(folder)) open.insert(fd);
  }
  std::string line = R"({"id":1,"jsonrpc":"2.0","result":{"descriptors":[)";
  for (int fd : open) {
    if (line.back() != '[') line += ',';
    line += json_text(std::to_string(fd) + " " + target_of(fd));
  }
  ::closedir(folder);
  line += "]}}\n";

  if (argc > 1 && std::string(argv[1]) == "--passive") {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return 3;
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "descriptors";
    const std::string partial = path + ".partial";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr) return 4;
    std::fputs(line.c_str(), file);
    if (std::fclose(file) != 0 || std::rename(partial.c_str(), path.c_str()) != 0) return 5;
    return 0;  // its input is the null device
  }
  std::fputs(line.c_str(), stdout);
  if (std::fflush(stdout) != 0) return 6;
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
