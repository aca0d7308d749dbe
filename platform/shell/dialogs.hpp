#pragma once
// Native dialogs. Both calls block the calling thread until the user answers, so they are made
// from blocking jobs (runtime::run_blocking), never from the GUI thread; an implementation
// marshals the dialog itself onto its GUI thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvel::shell {

// A chosen folder: a path, or a URL when the picker answered with one (the caller maps a file
// URL to a local path and refuses any other).
struct PickedFolder {
  enum class Form { path, url };
  Form form{Form::path};
  std::string text;
};

// Closes one message dialog from any thread as if the user had cancelled it: its owner keeps one
// and closes it when the question no longer stands. A dialog asked with a closer that is closed
// already answers Cancel without showing. One mutex; the close action runs after its release.
class DialogCloser {
 public:
  // Any number of times, from any thread; only the first runs the close action.
  void close() {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      action = std::exchange(action_, nullptr);
    }
    if (action) action();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // For the dialog's implementation: how to close the dialog it shows (nothing: it is gone). Runs
  // at once when the closer is closed already.
  void on_close(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        action_ = std::move(action);
        return;
      }
    }
    if (action) action();
  }

 private:
  mutable std::mutex mutex_;
  bool closed_{false};
  std::function<void()> action_;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A message dialog with OK and Cancel (Cancel the default); true for OK. `closer` (may be
  // null) closes it as a Cancel.
  virtual bool ask_ok_cancel(const std::string& title, const std::string& text,
                             const std::shared_ptr<DialogCloser>& closer) = 0;
  // A folder picker; nothing when the user cancels.
  virtual std::optional<PickedFolder> pick_folder(const std::string& title) = 0;
};

}  // namespace corvel::shell
