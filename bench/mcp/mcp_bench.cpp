// Prints the median and p99 of 1000 sequential tools/call round trips to one real server, this
// client beside the TypeScript SDK's client, and the peak RSS of each client's process.
//   build/<dir>/bench/mcp/mcp_bench [count]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/registry.hpp"

namespace {

using Json = nlohmann::json;

// Times the same echo call through two clients and prints their figures side by side. run_ours
// drives a Registry inside this process, while run_sdk starts the other client as a child process
// and reads its figures as JSON from the child's standard output. Both fill this struct, so main
// can print and divide like values. If either run fails, main returns 1 before the table is
// printed.
struct Figures {
  double median_us{0};
  double p99_us{0};
  long peak_rss_kb{0};
};

// Takes the element at index q times n, rounded down and capped at the last one: for 1000 samples,
// 0.5 gives index 500 and 0.99 gives 990. The vector must be sorted in ascending order and not
// empty.
double at(const std::vector<double>& sorted, double q) {
  const auto i = std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i];
}

std::string server_script() {
  return std::string(CORVEL_PEER_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

int run_ours(int count, Figures& out) {
  namespace fs = std::filesystem;
  // The process id keeps the folder apart from that of another run at the same time.
  const fs::path home = fs::temp_directory_path() / ("corvel-mcp-bench-" + std::to_string(::getpid()));
  const fs::path folder = home / "app.halvoreen.desktop";
  fs::create_directories(folder);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before connect is given the folder.
  std::ofstream(folder / "mcp.json")
      << Json{{"mcpServers", {{"bench", {{"command", CORVEL_NODE}, {"args", {server_script(), "stdio"}}}}}}}.dump();

  corvel::mcp::Registry registry;
  auto tools = registry.connect(folder, "bench");
  if (!tools) {
    std::fprintf(stderr, "connect failed: %s\n", tools.error().c_str());
    return 1;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The tool is addressed by the server's name from mcp.json and its own name, joined by two
    // underscores.
    auto answer = registry.call_tool("bench__echo", Json{{"message", "ping"}});
    // The clock is read as soon as the call returns, so comparing the answer is not part of the
    // sample.
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer || *answer != "Echo: ping") {
      std::fprintf(stderr, "call failed: %s\n", answer ? answer->c_str() : answer.error().c_str());
      return 1;
    }
  }
  registry.disconnect("bench");
  fs::remove_all(home);
  std::sort(samples.begin(), samples.end());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB. It is the highest value since the process began, so it covers
  // connecting as well as the calls.
  out = {at(samples, 0.5), at(samples, 0.99), usage.ru_maxrss};
  return 0;
}

int run_sdk(int count, Figures& out) {
  // popen passes this to a shell; the single quotes keep a path with spaces together as one
  // argument.
  const std::string command = std::string("'") + CORVEL_NODE + "' '" + CORVEL_SDK_CLIENT + "' '" + CORVEL_PEER_DIR +
                              "' '" + server_script() + "' " + std::to_string(count);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 1;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  // pclose waits for the child and returns its status, so the text is parsed only after the client
  // has ended with 0.
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "the SDK client failed: %s\n", text.c_str());
    return 1;
  }
  // The false turns exceptions off: text that is not JSON gives a discarded value, which the next
  // line tests.
  Json figures = Json::parse(text, nullptr, false);
  if (figures.is_discarded()) return 1;
  out = {figures["median_us"].get<double>(), figures["p99_us"].get<double>(), figures["peak_rss_kb"].get<long>()};
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  Figures ours, sdk;
  if (run_ours(count, ours) != 0 || run_sdk(count, sdk) != 0) return 1;
  std::printf("%d sequential tools/call round trips (echo, @modelcontextprotocol/server-everything)\n", count);
  std::printf("%-22s %12s %12s %14s\n", "client", "median (us)", "p99 (us)", "peak RSS (KiB)");
  std::printf("%-22s %12.1f %12.1f %14ld\n", "corvel", ours.median_us, ours.p99_us, ours.peak_rss_kb);
  std::printf("%-22s %12.1f %12.1f %14ld\n", "TypeScript SDK client", sdk.median_us, sdk.p99_us, sdk.peak_rss_kb);
  // Other client's time is the divisor, so 0.80 means that this client took 80% of it.
  std::printf("ratio corvel/SDK: median %.2f, p99 %.2f (target <= 1.0)\n", ours.median_us / sdk.median_us,
              ours.p99_us / sdk.p99_us);
  return 0;
}
