#pragma once
// Native dialogs. Both calls block the calling thread until the user answers, so they are made
// from blocking jobs (runtime::run_blocking), never from the GUI thread; an implementation
// marshals the dialog itself onto its GUI thread.

#include <optional>
#include <string>

namespace corvel::shell {

// A chosen folder: a path, or a URL when the picker answered with one (the caller maps a file
// URL to a local path and refuses any other).
struct PickedFolder {
  enum class Form { path, url };
  Form form{Form::path};
  std::string text;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A message dialog with OK and Cancel (Cancel the default); true for OK.
  virtual bool ask_ok_cancel(const std::string& title, const std::string& text) = 0;
  // A folder picker; nothing when the user cancels.
  virtual std::optional<PickedFolder> pick_folder(const std::string& title) = 0;
};

}  // namespace corvel::shell
