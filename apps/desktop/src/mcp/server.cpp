/*
 * Runs one MCP server as a child process and exchanges JSON messages with it, one per line. start
 * builds the environment, spawns the child and detaches a reader thread, which turns output lines
 * into events on a bounded channel. request writes a line to the child's input and takes events
 * from that channel until the matching reply, a deadline or a stop; requests and notifications run
 * one at a time. Time-outs, lines over the limit and a closed output end in stop, which is final:
 * it sets a flag, wakes blocked threads, kills the process tree and closes the input. The reader
 * shares only the stop signal with the server object, so it may outlive it.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "mcp/messages.hpp"
#include "mcp/text.hpp"
#include "mcp/texts.hpp"
#include "os/error.hpp"
#include "process/resolver.hpp"
#include "process/signals.hpp"
#include "runtime/runtime.hpp"

namespace corvel::mcp {

// Collects one line, newline included, from as many reads as it takes. Were the limit 10, a
// 14-byte line arriving as 8 and 6 bytes would keep 8, then 2 more, and be marked overflowed. The
// rest is still consumed up to the newline, so the next call starts on a fresh line while memory
// stays bounded.
std::variant<BoundedLine, EndOfOutput, ReadError, ReadStopped> LineReader::read_bounded_line() {
  BoundedLine line;
  for (;;) {
    if (begin_ == end_) {
      auto got = process::read_some(fd_, std::span<char>(buffer_, sizeof buffer_), stop_);
      if (!got) {
        if (got.error().kind == os::ErrorKind::Stopped) return ReadStopped{};
        return ReadError{got.error().message};
      }
      begin_ = 0;
      end_ = *got;
      if (end_ == 0) {
        // A last line without a newline is handed out first; the next call reads again and reports
        // the end.
        if (!line.bytes.empty() || line.overflowed) return line;
        return EndOfOutput{};
      }
    }
    const char* start = buffer_ + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    // The newline belongs to the chunk. With "{}\n[]" in the buffer the chunk is 3 bytes, and "[]"
    // waits for the next call.
    const std::size_t chunk =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : end_ - begin_;
    const std::size_t room = line.bytes.size() < kLineLimit ? kLineLimit - line.bytes.size() : 0;
    line.bytes.append(start, std::min(chunk, room));
    if (chunk > room) line.overflowed = true;
    begin_ += chunk;
    if (newline != nullptr) return line;
  }
}

// Body of the reader thread, which owns the output descriptor and the sender. When it returns, the
// sender goes with it, and a waiting request sees the channel end.
void read_server_output(os::UniqueFd output, os::Sender<ReaderEvent> sender,
                        std::shared_ptr<process::StopSignal> stop) {
  LineReader reader(output.get(), *stop);
  for (;;) {
    auto result = reader.read_bounded_line();
    // No event is sent: whoever stopped the server has set stopped_ first, and request reports
    // that.
    if (std::holds_alternative<ReadStopped>(result)) return;
    if (std::holds_alternative<EndOfOutput>(result)) {
      (void)sender.send(reader_event::Closed{});
      return;
    }
    if (auto* failed = std::get_if<ReadError>(&result)) {
      (void)sender.send(reader_event::ReadFailed{failed->description});
      return;
    }
    auto& line = std::get<BoundedLine>(result);
    auto value =
        line.overflowed ? tl::expected<Json, LineFault>(tl::unexpect, LineFault::over_limit) : parse_line(line.bytes);
    if (!value) {
      // A text that is not JSON is skipped; a line past a limit fails the pending request.
      if (value.error() == LineFault::over_limit && !sender.send(reader_event::OverLimit{})) return;
      continue;
    }
    // A failed send means that nobody takes events any more, so the thread ends.
    if (!sender.send(reader_event::Message{std::move(*value)})) return;
  }
}

// Builds the child's whole environment: the listed variables the host has, then the entry's own,
// which win. With HOME=/home/u on the host and HOME=/srv/x in the entry, the result holds
// HOME=/srv/x once; other host variables are left out.
std::vector<std::string> server_environment(const os::EnvSnapshot& host,
                                            const std::unordered_map<std::string, std::string>& env) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name : kInheritedVariables) {
    if (auto value = host.get(name)) vars.emplace_back(name, *value);
  }
  for (const auto& [name, value] : env) {
    bool replaced = false;
    for (auto& var : vars) {
      if (var.first == name) {
        var.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// What keeps the entry from reaching the operating system intact: a NUL anywhere, or "=" in a
// variable name.
std::optional<os::Error> refusal(const ServerConfig& config) {
  // C strings end at the first NUL, so the system would see a shortened command, argument or
  // variable.
  if (holds_nul(config.command)) return os::Error::invalid_argument("a NUL byte in the command");
  for (const auto& arg : config.args) {
    if (holds_nul(arg)) return os::Error::invalid_argument("a NUL byte in an argument");
  }
  for (const auto& [name, value] : config.env) {
    if (holds_nul(name) || holds_nul(value)) return os::Error::invalid_argument("a NUL byte in an environment variable");
    // A variable "A=B" with the value "c" would become "A=B=c", which the child reads as A with
    // the value "B=c".
    if (name.find('=') != std::string::npos) return os::Error::invalid_argument("\"=\" in an environment variable name");
  }
  return std::nullopt;
}

std::string path_of(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    // 5 is the length of "PATH=".
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  }
  return {};
}

}  // namespace

tl::expected<std::shared_ptr<McpServer>, std::string> McpServer::start(const ServerConfig& config,
                                                                      const os::EnvSnapshot& host, ServerLimits limits) {
  auto could_not_start = [&](const os::Error& error) {
    return tl::unexpected(fill(texts::kCouldNotStart, {config.command, error.message}));
  };
  if (auto refused = refusal(config)) return could_not_start(*refused);
  process::ignore_sigpipe();

  process::SpawnOptions options;
  // Built before the program is resolved, because the search uses the PATH the child will get,
  // including one set in the entry.
  options.env = server_environment(host, config.env);
  const process::ProgramResolver resolver{process::default_search_folders(path_of(options.env), host), {}};
  auto program = resolver.resolve(config.command);
  if (!program) return could_not_start(program.error());
  options.program = *program;
  // argv[0] is the command as configured, while options.program holds the path it resolved to.
  options.argv.push_back(config.command);
  options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(options);
  if (!child) return could_not_start(child.error());

  // For the exits before the server object takes over the child: kills the tree, then waits so
  // that no zombie is left. It must not be used after the child is moved below.
  auto end_child = [&] {
    child->kill_tree();
    (void)child->wait();
  };
  os::UniqueFd input = child->take_stdin();
  os::UniqueFd output = child->take_stdout();
  if (!input) {
    end_child();
    return tl::unexpected(std::string(texts::kNoStdin));
  }
  if (!output) {
    end_child();
    return tl::unexpected(std::string(texts::kNoStdout));
  }
  auto stop_signal = process::StopSignal::create();
  if (!stop_signal) {
    end_child();
    // Thrown and not returned as text, unlike the failures above, so callers of start must expect
    // both.
    throw std::system_error(stop_signal.error().code, std::generic_category(), stop_signal.error().message);
  }

  // The receiver goes to the server and the sender to the thread, which makes the thread's end
  // visible as the channel's end.
  auto [sender, receiver] = os::bounded_channel<ReaderEvent>(kEventCapacity);
  std::shared_ptr<McpServer> server(
      new McpServer(std::move(*child), std::move(input), std::move(receiver), *stop_signal, limits));
  // A thread that cannot be started throws here; the server just made is stopped as it goes.
  std::thread(read_server_output, std::move(output), std::move(sender), *stop_signal).detach();
  return server;
}

// Members are initialized in the order of their declaration, so pid_ has to be declared before
// child_, which takes over the argument that pid_ is read from.
McpServer::McpServer(process::Child child, os::UniqueFd input, os::Receiver<ReaderEvent> replies,
                     std::shared_ptr<process::StopSignal> stop_signal, ServerLimits limits)
    : limits_(limits),
      pid_(child.pid()),
      stop_signal_(std::move(stop_signal)),
      child_(std::move(child)),
      stdin_(std::move(input)),
      replies_(std::move(replies)) {}

McpServer::~McpServer() { stop(); }

namespace {

// Writes all of `bytes` in slices of at most `slice`: true once written, false when `limit` has
// passed first, an error (kind Stopped once `stop` is raised) otherwise.
tl::expected<bool, os::Error> write_within(int fd, std::string_view bytes, const process::StopSignal& stop,
                                           std::chrono::milliseconds limit, std::chrono::milliseconds slice) {
  using Clock = std::chrono::steady_clock;
  // One deadline for all slices, so a server that reads a few bytes at a time cannot stretch the
  // limit.
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    if (stop.stopped()) return tl::unexpected(os::Error::stopped());
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, because 0.4 ms left would otherwise become a wait of 0 and make the loop spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // With 700 ms left and a slice of 500 ms this waits at most 500 ms, after which stop and
    // deadline are looked at again.
    auto put = process::write_some(fd, bytes, stop, std::min(left, slice));
    if (!put) return tl::unexpected(put.error());
    bytes.remove_prefix(*put);
  }
  return true;
}

// Used for the time-out text; a message without a string "method" gives empty text.
std::string method_of(const Json& message) {
  if (!message.is_object()) return {};
  auto method = message.find("method");
  return method != message.end() && method->is_string() ? method->get<std::string>() : std::string();
}

}  // namespace

// Sends one message as one line. When the write deadline passes, the server is stopped, since part
// of the line may already be in the pipe.
tl::expected<void, std::string> McpServer::send_message(Json message) {
  if (stopped_.load()) return tl::unexpected(std::string(texts::kSendStopped));
  const std::string line = to_line(message);
  {
    // Keeps lines from mixing and keeps stop from closing the descriptor during a write.
    std::lock_guard lock(stdin_mutex_);
    if (!stdin_) return tl::unexpected(std::string(texts::kNoInputStream));
    auto written = write_within(stdin_.get(), line, *stop_signal_, limits_.write_deadline, limits_.wait_slice);
    if (!written) {
      if (written.error().kind == os::ErrorKind::Stopped) return tl::unexpected(std::string(texts::kSendStopped));
      return tl::unexpected(fill(texts::kWriteFailed, {written.error().message}));
    }
    if (*written) return {};
  }
  // The server does not read what it is sent: stopped like a server that does not answer (stop
  // takes the stdin lock, released above).
  stop();
  return tl::unexpected(fill(texts::kTimedOutDuring, {method_of(message)}));
}

tl::expected<void, std::string> McpServer::notify(Json message) {
  // Waits for a running request to finish, so a notification is not sent while another thread
  // waits for a reply.
  std::lock_guard request_guard(request_mutex_);
  return send_message(std::move(message));
}

tl::expected<Json, std::string> McpServer::request(const std::string& method, Json params) {
  // A call whose page is gone stops waiting for its turn: its answer has nowhere to go.
  auto request_guard = runtime::lock_for_caller(request_mutex_);
  if (!request_guard) return tl::unexpected(request_guard.error());
  // Checked again after the wait for the turn, during which the server may have been stopped.
  if (stopped_.load()) return tl::unexpected(fill(texts::kStoppedDuring, {method}));
  // Counted up under the request lock, so two requests do not share an id.
  const std::uint64_t id = ++next_id_;
  if (auto sent = send_message(make_request(id, method, std::move(params))); !sent) {
    return tl::unexpected(sent.error());
  }
  // Starts after the write, which has a deadline of its own; a call can therefore take up to both
  // limits together, plus the wait for its turn.
  const auto deadline = std::chrono::steady_clock::now() + limits_.reply_deadline;
  // stop takes only the child and stdin locks, so it can be called below with this lock and the
  // request lock held, and by other threads while this one waits.
  std::lock_guard replies_guard(replies_mutex_);
  for (;;) {
    if (stopped_.load()) return tl::unexpected(fill(texts::kStoppedDuring, {method}));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stop();
      return tl::unexpected(fill(texts::kTimedOutDuring, {method}));
    }
    // Waiting in slices lets the loop notice stopped_ even when no event arrives.
    const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, limits_.wait_slice);
    auto event = replies_.receive_for(wait);
    if (!event && event.error() == os::RecvError::TimedOut) continue;
    // A stop by another thread ends the reader and the process; what that causes on the channel
    // is reported as the stop it is.
    const bool is_message = event && std::holds_alternative<reader_event::Message>(*event);
    // A message that has already arrived is still looked at, so a reply is not lost to a stop that
    // came just after it.
    if (!is_message && stopped_.load()) return tl::unexpected(fill(texts::kStoppedDuring, {method}));
    if (!event) {
      stop();
      return tl::unexpected(fill(texts::kExitedDuring, {method}));
    }
    auto& reader = *event;
    if (auto* message = std::get_if<reader_event::Message>(&reader)) {
      // Other messages, such as notifications, are skipped without moving the deadline, so a
      // chatty server cannot prolong the wait.
      if (!is_reply_to(message->value, id)) continue;
      const Json& reply = message->value;
      // Looked for before "result", so a reply that holds both counts as failed. The fallback text
      // stays when the error has no string "message".
      if (auto error = reply.find("error"); error != reply.end()) {
        std::string text = texts::kUnknownError;
        if (error->is_object()) {
          if (auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
        }
        return tl::unexpected(fill(texts::kReplyError, {method, truncate_output(std::move(text))}));
      }
      if (auto result = reply.find("result"); result != reply.end()) return *result;
      // A reply with neither field counts as a success with a null result.
      return Json(nullptr);
    }
    // The line that was cut may have been the awaited reply, so waiting on could be in vain.
    // Events stay in the channel between requests, so the line may also date from before this one.
    if (std::holds_alternative<reader_event::OverLimit>(reader)) {
      stop();
      return tl::unexpected(fill(texts::kProtocolLimitDuring, {method}));
    }
    if (std::holds_alternative<reader_event::Closed>(reader)) {
      stop();
      return tl::unexpected(fill(texts::kExitedDuring, {method}));
    }
    const auto& failed = std::get<reader_event::ReadFailed>(reader);
    stop();
    return tl::unexpected(fill(texts::kReadFailed, {method, failed.description}));
  }
}

// Can be called repeatedly and from several threads: a later caller finds child_ empty and an
// input that is already closed.
void McpServer::stop() {
  // Set before the signal is raised, so that a thread woken by the signal already sees the flag
  // and reports a stop, not an exit.
  stopped_.store(true);
  // Wakes a writer blocked on a server that does not read and the reader, even when a process
  // outside the server's group still holds the output open.
  stop_signal_->stop();
  {
    // Held until the process tree has ended, so whoever stops second returns only after that too.
    std::lock_guard lock(child_mutex_);
    if (child_) {
      child_->kill_tree();
      (void)child_->wait();
      child_.reset();
    }
  }
  // Taken only after the signal, which makes a blocked writer let go of this lock; the other way
  // round, stop could wait out the writer's whole deadline.
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
}

std::vector<McpTool> McpServer::tools() const {
  // Returns a copy, so callers can walk the list without the lock while set_tools replaces it.
  std::lock_guard lock(tools_mutex_);
  return tools_;
}

void McpServer::set_tools(std::vector<McpTool> tools) {
  std::lock_guard lock(tools_mutex_);
  tools_ = std::move(tools);
}

}  // namespace corvel::mcp
