#pragma once
// The answer and event records of the update commands.

#include <cstdint>
#include <optional>
#include <string>

#include "shell/invocation.hpp"
#include "updater/updater.hpp"

namespace corvel::updates {

struct UpdateCapabilities {
  std::string current_version;
  bool automatic{true};
  std::string distribution;

  shell::Record to_json() const;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;

  static UpdateInfo from_update(const updater::Update& update);
  shell::Record to_json() const;
};

struct UpdateProgress {
  std::string phase;  // "started", "downloading", "installing", "error"
  std::uint64_t downloaded{0};
  std::optional<std::uint64_t> total;
  std::string version;

  shell::Record to_json() const;
};

// The first 4000 Unicode scalar values of a UTF-8 text.
std::string cut_notes(const std::string& notes);

// "2026-01-05 9:30:00.0 +00:00:00": date, time with an unpadded hour and at least one fraction
// digit, and the offset it was given in.
std::string format_pub_date(const updater::DateTime& at);

}  // namespace corvel::updates
