/*
 * Stands in for the application so that code written against `App` runs without a window.
 * `FakeApp` hands out its own dialogs and link opener through the interface, and tests reach the
 * same objects through the typed accessors, to script them beforehand and read them afterwards.
 * The event, dialog and opener records each have their own mutex and are read as copies, so a test
 * can look while other threads are still calling.
 */
#pragma once
// A test double of the application handle: records events and opened links, answers dialogs
// from scripted queues (a dialog asked with an empty queue answers Cancel / no folder).

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace corvel::shell::testing {

struct EmittedEvent {
  std::string name;
  Record payload;
};

class FakeDialogs : public Dialogs {
 public:
  void queue_answer(bool ok) {
    std::lock_guard lock(mutex_);
    answers_.push_back(ok);
  }
  void queue_folder(std::optional<PickedFolder> folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
  }
  bool ask_ok_cancel(const std::string& title, const std::string& text,
                     const std::shared_ptr<DialogCloser>& closer) override {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so a dialog that is answered with Cancel at once still shows up
    // in `asked()`.
    asked_.emplace_back(title, text);
    // A closer that is already closed cancels the dialog without using up a queued answer, which
    // stays for the next one.
    if (answers_.empty() || (closer && closer->closed())) return false;
    bool ok = answers_.front();
    answers_.pop_front();
    return ok;
  }
  std::optional<PickedFolder> pick_folder(const std::string& title) override {
    std::lock_guard lock(mutex_);
    picker_titles_.push_back(title);
    // A queued `nullopt` gives the same result as an empty queue but takes up one turn, so a test
    // can script a cancelled picker followed by a chosen folder.
    if (folders_.empty()) return std::nullopt;
    auto folder = std::move(folders_.front());
    folders_.pop_front();
    return folder;
  }
  std::vector<std::pair<std::string, std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> picker_titles() const {
    std::lock_guard lock(mutex_);
    return picker_titles_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::deque<std::optional<PickedFolder>> folders_;
  std::vector<std::pair<std::string, std::string>> asked_;
  std::vector<std::string> picker_titles_;
};

class RecordingOpener : public LinkOpener {
 public:
  tl::expected<void, std::string> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    // Recorded even when the open is about to fail, so a test can check what was tried.
    opened_.push_back(url);
    if (failure_) return tl::unexpected(*failure_);
    return {};
  }
  void fail_with(std::string description) {
    std::lock_guard lock(mutex_);
    // Stays set for every later `open`; nothing here clears it.
    failure_ = std::move(description);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

class FakeApp : public App {
 public:
  void emit(std::string_view event, const Record& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  Dialogs& dialogs() override { return dialogs_; }
  LinkOpener& opener() override { return opener_; }
  const AppInfo& info() const override { return info_; }

  FakeDialogs& fake_dialogs() { return dialogs_; }
  RecordingOpener& recording_opener() { return opener_; }
  // Hands out the info without a lock, so fill it in before other threads read it.
  AppInfo& mutable_info() { return info_; }
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  FakeDialogs dialogs_;
  RecordingOpener opener_;
  AppInfo info_;
};

}  // namespace corvel::shell::testing
