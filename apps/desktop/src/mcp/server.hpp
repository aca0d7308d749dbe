#pragma once
// One running MCP server: a child process speaking JSON-RPC 2.0 over its standard input and
// output, one compact message per line, with one reader thread that turns its output into
// events on a bounded channel.
//
// Lock order: request lock, then replies, then (inside stop) child and stdin. The tools lock is
// taken alone. stop takes neither the request lock nor replies, so any thread can stop a server
// while a request waits; the request sees it within one wait slice. stop raises the server's stop
// signal and ends the process tree before it takes the stdin lock, so a writer blocked on a server
// that does not read gives up at once and never holds stop up.
//
// A message that cannot be written within the write deadline (a server that stopped reading its
// input) stops the server, and its request answers "The MCP server timed out during {}."; so the
// request lock is never held longer than the write deadline and the reply deadline together.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "mcp/config.hpp"
#include "mcp/tools.hpp"
#include "os/channel.hpp"
#include "os/environment.hpp"
#include "process/child.hpp"
#include "process/pipe_io.hpp"
#include "os/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace corvel::mcp {

inline constexpr std::size_t kLineLimit = 262'144;
inline constexpr std::size_t kReadBufferSize = 8'192;
inline constexpr std::size_t kEventCapacity = 16;

struct ServerLimits {
  std::chrono::milliseconds reply_deadline{30'000};  // from the moment the request was written
  std::chrono::milliseconds write_deadline{30'000};  // for writing one message
  std::chrono::milliseconds wait_slice{100};         // longest single wait for an event or for room
};

namespace reader_event {
struct Message {
  Json value;
};
// A line longer than kLineLimit or nested deeper than kLineDepthLimit.
struct OverLimit {};
struct Closed {};
struct ReadFailed {
  std::string description;
};
}  // namespace reader_event

using ReaderEvent =
    std::variant<reader_event::Message, reader_event::OverLimit, reader_event::Closed, reader_event::ReadFailed>;

struct BoundedLine {
  std::string bytes;  // at most kLineLimit bytes
  bool overflowed{false};
};
struct EndOfOutput {};
struct ReadError {
  std::string description;
};
struct ReadStopped {};

// Buffered line reading over a pipe, waiting for data together with a stop signal.
class LineReader {
 public:
  LineReader(int fd, const process::StopSignal& stop) : fd_(fd), stop_(stop) {}
  // A line of at most kLineLimit bytes (the rest of a longer one dropped), the end of the output,
  // a read error, or the stop.
  std::variant<BoundedLine, EndOfOutput, ReadError, ReadStopped> read_bounded_line();

 private:
  int fd_;
  const process::StopSignal& stop_;
  char buffer_[kReadBufferSize];
  std::size_t begin_{0};
  std::size_t end_{0};
};

// The body of the reader thread. It ends after the end of the output or a read error, when a
// send fails because the server is gone, or at once when the stop signal is raised.
void read_server_output(os::UniqueFd output, os::Sender<ReaderEvent> sender,
                        std::shared_ptr<process::StopSignal> stop);

// The names copied from the application's environment, in this order, when they are set.
inline constexpr const char* kInheritedVariables[] = {"PATH",   "HOME", "USERPROFILE", "SystemRoot", "TMPDIR",
                                                      "TEMP",   "TMP",  "LANG",        "LC_ALL"};

// The server's environment ("NAME=value"): the inherited variables that the application has, then
// the entry's "env" pairs replacing variables of the same name. Names compare case-sensitively.
std::vector<std::string> server_environment(const os::EnvSnapshot& host,
                                            const std::unordered_map<std::string, std::string>& env);

class McpServer {
 public:
  // Starts the server of `config`. A reader thread (or stop signal) that cannot be made throws
  // std::system_error: a fatal error of the job that connects.
  static tl::expected<std::shared_ptr<McpServer>, std::string> start(const ServerConfig& config,
                                                                     const os::EnvSnapshot& host, ServerLimits limits);

  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Writes one line. A write that has not finished within the write deadline stops the server
  // and answers "The MCP server timed out during {}." with the message's "method".
  tl::expected<void, std::string> send_message(Json message);
  tl::expected<Json, std::string> request(const std::string& method, Json params);
  void stop();
  bool stopped() const { return stopped_.load(); }

  std::vector<McpTool> tools() const;
  void set_tools(std::vector<McpTool> tools);

  // Writes a notification between requests, never inside one (the initialized notification), as
  // send_message does.
  tl::expected<void, std::string> notify(Json message);

  // The child's process id, which is also its process group's id.
  pid_t process_id() const { return pid_; }

 private:
  McpServer(process::Child child, os::UniqueFd input, os::Receiver<ReaderEvent> replies,
            std::shared_ptr<process::StopSignal> stop_signal, ServerLimits limits);

  const ServerLimits limits_;
  const pid_t pid_;
  const std::shared_ptr<process::StopSignal> stop_signal_;

  mutable std::mutex tools_mutex_;
  std::vector<McpTool> tools_;
  std::mutex child_mutex_;
  std::optional<process::Child> child_;
  std::mutex stdin_mutex_;
  os::UniqueFd stdin_;
  std::mutex replies_mutex_;
  os::Receiver<ReaderEvent> replies_;
  std::atomic<std::uint64_t> next_id_{0};
  runtime::Turn request_mutex_;
  std::atomic<bool> stopped_{false};
};

}  // namespace corvel::mcp
