#pragma once
// The gate in front of the three read-only inspection programs: argument bounds, the working
// folder, program-name normalisation, the argument language of pwd, ls and rg, path-like
// arguments and the time limit. Pure apart from the `PathResolver`, which tests replace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "control/rules/requests.hpp"

namespace corvel::control {

inline constexpr std::size_t MAX_COMMAND_ARGUMENTS = 32;
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 4096;
inline constexpr std::size_t MAX_COMMAND_BYTES = 8192;
inline constexpr std::uint64_t DEFAULT_COMMAND_TIMEOUT_MS = 15000;
inline constexpr std::uint64_t MIN_COMMAND_TIMEOUT_MS = 100;
inline constexpr std::uint64_t MAX_COMMAND_TIMEOUT_MS = 30000;
inline constexpr std::uint64_t MAX_INSPECTION_LIMIT = 10000;

using Sentence = std::string;

// Canonical paths (links resolved) and folder tests; the real one asks the file system.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The canonical form of an existing path, or nothing.
  virtual std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path) const = 0;
  virtual bool is_directory(const std::filesystem::path& canonical) const = 0;
};

// realpath semantics: every link resolved, the path must exist. A path holding a NUL is
// refused before any file-system call.
class FileSystemResolver final : public PathResolver {
 public:
  std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path) const override;
  bool is_directory(const std::filesystem::path& canonical) const override;
};

// An accepted inspection: where and what runs.
struct InspectionPlan {
  std::filesystem::path working_directory;  // canonical, the project root or below it
  std::string program;                      // "pwd", "ls" or "rg"
  std::vector<std::string> argv;            // normalized, starting with `program`
  std::chrono::milliseconds timeout{0};
};

// The bounds on an argument list: 1 to 32 elements, each 1 to 4096 bytes of clean text, 8192
// bytes in all.
tl::expected<void, Sentence> validate_terminal_argv(const std::vector<std::string>& argv);

// `candidate` equals `project_root` or lies below it, compared component by component.
tl::expected<void, Sentence> check_path_within_project(const std::filesystem::path& project_root,
                                                       const std::filesystem::path& candidate);

// ASCII lower case, then every trailing ".exe", then every trailing ".com" removed.
std::string normalize_program_name(std::string_view first_argument);

// The normalized argument list of an allowed program (`program` already normalized, `args` the
// request's arguments after the first).
tl::expected<std::vector<std::string>, Sentence> normalize_inspection_arguments(std::string_view program,
                                                                                const std::vector<std::string>& args);

// Every check of a proposed inspection against a project, in order; the first failure is the
// answer. `project_root` is the session's canonical folder.
tl::expected<InspectionPlan, Sentence> check_inspection(const TerminalRequest& request,
                                                        const std::filesystem::path& project_root,
                                                        const PathResolver& resolver);

}  // namespace corvel::control
