// The update commands against a local HTTPS release server (throw-away certificate authority),
// signatures from the real minisign, a real installer process, and the real dispatcher.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "lib/context.hpp"
#include "lib/dispatch.hpp"
#include "minisign/base64.hpp"
#include "minisign/minisign.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/testing/fake_app.hpp"
#include "updater/testing/fixtures.hpp"
#include "updater/testing/https_server.hpp"
#include "updates/commands.hpp"
#include "updates/log.hpp"
#include "updates/plugin.hpp"
#include "updates/texts.hpp"

namespace corvel::updates {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Json;
using shell::Record;
using updater::testing::Connection;
using updater::testing::HttpsServer;
using updater::testing::Request;

// Keeps the records written to the update logger.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Empties the list as it hands it over, so a call just before an action leaves only that
  // action's records for the next call. mutex_ is the base class's lock, the one held while
  // sink_it_ runs.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 protected:
  // The base class calls this with mutex_ already held, so locking it again here would deadlock.
  // The text is copied because the message only points at it for the length of the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

struct Event {
  std::string phase;
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
};

// Each test gets its own server, folder, application and manager, while the certificates, the
// signing key and the log sink are static. FullInstall derives from this class, so set-up and
// tear-down run once for each of the two suites on the same static members, and tear-down has to
// take the sink off the logger again.
class UpdatesTest : public runtime::testing::WaitsForTasks {
 protected:
  static void SetUpTestSuite() {
    dir_ = new updater::testing::TempDir();
    certs_ = updater::testing::shared_certificates();
    key_ = updater::testing::shared_minisign_key("release");
    sink_ = std::make_shared<RecordingSink>();
    update_log().sinks().push_back(sink_);
    // Lets records of every level through, so the tests that count records also notice an
    // unexpected minor one.
    update_log().set_level(spdlog::level::trace);
  }
  static void TearDownTestSuite() {
    update_log().set_level(spdlog::level::off);
    update_log().sinks().clear();
    delete dir_;
  }

  UpdatesTest() : server(certs_.cert_file, certs_.key_file) {
    // The endpoint is this test's own server and the key is the one publish() signs with. The
    // passive mode is what FullInstall later sees as the installer's "--passive" argument.
    app.mutable_info().plugins["updater"] = {{"endpoints", {server.url("/latest.json")}},
                                             {"pubkey", key_.pubkey},
                                             {"windows", {{"installMode", "passive"}}}};
    updater::Options options;
    options.ca_file = certs_.ca_file;
    // A folder of its own lets temp_root_empty() tell whether a failed install left anything
    // behind.
    options.temp_root = scratch.path() / "tmp";
    fs::create_directories(options.temp_root);
    // Stands in for ending the process, which would take the test program with it. Because it
    // returns, the component carries on and may call it again. The lock is there because
    // dispatched commands run off the test's thread.
    options.exit = [this](int status) {
      std::lock_guard lock(mutex);
      exits.push_back(status);
    };
    install_updater_plugin(app, options);
    app.managed().put(manager);
    // The sink outlives a single test, so records of earlier tests are dropped here.
    sink_->take();
  }

  // Serves a feed for version 0.6.0 whose package is at /package, signed with the release key.
  std::string publish(const std::string& package, bool legacy = false, const std::string& extra = "") {
    // Only the feed is routed here. The package bytes come from serve_package() or a test's own
    // route, which lets a test serve something other than what was signed. Text in `extra` lands
    // straight after pub_date, so it must begin with a comma.
    const fs::path file = scratch.path() / "package.bin";
    updater::testing::write_text(file, package);
    const std::string signature = updater::testing::minisign_signature(key_, file, legacy);
    const std::string body = R"({"version":"0.6.0","notes":"Faster answers.","pub_date":"2026-01-05T09:30:00Z")" +
                             extra + R"(,"platforms":{"linux-x86_64":{"url":")" + server.url("/package") +
                             R"(","signature":")" + signature + R"("}}})";
    // The body is captured by value because the handler runs after this function has returned.
    server.route("/latest.json", [body](const Request&, Connection& c) { c.respond(200, body, "application/json"); });
    return signature;
  }

  void serve_package(const std::string& bytes, bool content_length = true) {
    server.route("/package", [bytes, content_length](const Request&, Connection& c) {
      c.respond(200, bytes, "application/octet-stream", content_length);
    });
  }

  // Also checks each event's name and version on the way, so it only suits tests that install the
  // 0.6.0 release of publish(). A null total becomes nullopt.
  std::vector<Event> progress() const {
    std::vector<Event> out;
    for (const auto& e : app.events()) {
      EXPECT_EQ(e.name, kProgressEvent);
      EXPECT_EQ(e.payload["version"], "0.6.0");
      const auto& total = e.payload["total"];
      out.push_back({e.payload["phase"].get<std::string>(), e.payload["downloaded"].get<std::uint64_t>(),
                     total.is_null() ? std::nullopt : std::optional<std::uint64_t>(total.get<std::uint64_t>())});
    }
    return out;
  }

  // Checks that the events are "started", the chunks counted up to `size`, then `last` phases.
  void expect_download_events(const std::vector<Event>& events, std::uint64_t size,
                              std::optional<std::uint64_t> total) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].phase, "started");
    EXPECT_EQ(events[0].downloaded, 0u);
    EXPECT_EQ(events[0].total, std::nullopt);
    // `downloaded` is a running sum, not the size of a chunk: it must grow with each event and end
    // at `size`.
    std::uint64_t previous = 0;
    std::size_t i = 1;
    for (; i < events.size() && events[i].phase == "downloading"; ++i) {
      EXPECT_GT(events[i].downloaded, previous);
      EXPECT_EQ(events[i].total, total);
      previous = events[i].downloaded;
    }
    // i starts at 1, past "started". One chunk would leave it at 2, so a value above 2 means at
    // least two chunks.
    EXPECT_GT(i, 2u) << "more than one chunk";
    EXPECT_EQ(previous, size);
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i].phase, "installing");
    EXPECT_EQ(events[i].downloaded, size);
    // The total is known by now even if the server sent no length: the chunks then carried null,
    // but this event carries the size. Events after this one are left to the caller.
    EXPECT_EQ(events[i].total, std::optional<std::uint64_t>(size));
  }

  // Returns without waiting for the answer, so a test can have several commands under way. The
  // callback shares ownership of the promise because it may answer after this function has
  // returned.
  std::future<Answer> dispatch(const std::string& name) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation call(name, Json::object(), [promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_command(call, app));
    return future;
  }

  std::string package_script() const {
    const fs::path marker = scratch.path() / "installed";
    // The script records its own path and its arguments. It writes to a ".tmp" name and then
    // renames, so wait_for_marker() can't see a half-written file.
    return "#!/bin/sh\nprintf '%s %s' \"$0\" \"$*\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
           ".tmp' '" + marker.string() + "'\n";
  }

  // The installer is a separate process that may still be running when the install command has
  // answered, hence the polling, for 20 seconds at most.
  bool wait_for_marker() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(scratch.path() / "installed")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool temp_root_empty() const { return fs::is_empty(scratch.path() / "tmp"); }

  static inline updater::testing::TempDir* dir_ = nullptr;
  static inline updater::testing::Certificates certs_;
  static inline updater::testing::MinisignKey key_;
  static inline std::shared_ptr<RecordingSink> sink_;

  // Declared first, so the folder exists before the members below and is removed after them.
  updater::testing::TempDir scratch;
  HttpsServer server;
  shell::testing::FakeApp app;
  std::shared_ptr<UpdateManager> manager = std::make_shared<UpdateManager>();
  std::mutex mutex;
  std::vector<int> exits;
};

TEST_F(UpdatesTest, CapabilitiesNameTheRunningVersion) {
  auto answer = desktop_update_capabilities(app);
  ASSERT_TRUE(answer);
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(answer->dump(), R"({"currentVersion":"0.5.0","automatic":true,"distribution":"Windows"})");
}

TEST_F(UpdatesTest, CheckAnswersTheUpdateAndKeepsIt) {
  publish("pkg");
  auto answer = desktop_update_check(app, *manager);
  ASSERT_TRUE(answer) << answer.error();
  // The date is rewritten, not passed through: "2026-01-05T09:30:00Z" comes out with a one-digit
  // hour, a fraction of ".0" and an offset that includes seconds.
  EXPECT_EQ(
      answer->dump(),
      R"({"version":"0.6.0","currentVersion":"0.5.0","notes":"Faster answers.","pubDate":"2026-01-05 9:30:00.0 +00:00:00"})");
  EXPECT_TRUE(manager->has_pending_update());
  EXPECT_FALSE(manager->checking());

  // No newer release (204): null, and nothing is left to install.
  server.route("/latest.json", [](const Request&, Connection& c) { c.respond(204, ""); });
  auto none = desktop_update_check(app, *manager);
  ASSERT_TRUE(none) << none.error();
  // Having no update is a successful answer holding null, not an error.
  EXPECT_EQ(*none, Record(nullptr));
  EXPECT_FALSE(manager->has_pending_update());
  EXPECT_EQ(desktop_update_install(app, *manager).error(), kCheckFirst);
  // Neither a check nor a refused install sends progress events.
  EXPECT_TRUE(app.events().empty());
}

// This feed has its url and signature at the top level instead of under "platforms". The check
// neither fetches the package nor verifies the signature, so placeholders are enough.
TEST_F(UpdatesTest, ReleaseWithoutNotesOrDateGivesNulls) {
  server.route("/latest.json", [](const Request&, Connection& c) {
    c.respond(200, R"({"version":"1.0.0","url":"https://127.0.0.1/p","signature":"s"})", "application/json");
  });
  auto answer = desktop_update_check(app, *manager);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"version":"1.0.0","currentVersion":"0.5.0","notes":null,"pubDate":null})");
}

// 23:59:60 becomes 23:59:59.999999999, so the date stays in 2016 instead of rolling over to
// 2017-01-01 00:00:00.
TEST_F(UpdatesTest, ALeapSecondInTheDateIsShownAsTheLastNanosecondOfItsMinute) {
  server.route("/latest.json", [](const Request&, Connection& c) {
    c.respond(200,
              R"({"version":"1.0.0","pub_date":"2016-12-31T23:59:60Z","url":"https://127.0.0.1/p","signature":"s"})",
              "application/json");
  });
  auto answer = desktop_update_check(app, *manager);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      answer->dump(),
      R"({"version":"1.0.0","currentVersion":"0.5.0","notes":null,"pubDate":"2016-12-31 23:59:59.999999999 +00:00:00"})");
}

TEST_F(UpdatesTest, FailedCheckClearsTheKeptUpdateAndRecordsWhy) {
  publish("pkg");
  // Without a kept update from this first check, finding none after the failure would prove
  // nothing.
  ASSERT_TRUE(desktop_update_check(app, *manager));
  server.route("/latest.json", [](const Request&, Connection& c) { c.respond(500, "down"); });
  EXPECT_EQ(desktop_update_check(app, *manager).error(), kCouldNotCheck);
  EXPECT_FALSE(manager->has_pending_update());
  EXPECT_FALSE(manager->checking());
  const auto records = sink_->take();
  // One record for two checks: the successful one logs nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, spdlog::level::warn);
  // The address and status go to the log only; the caller gets the fixed sentence.
  EXPECT_EQ(records[0].second,
            "signed update check failed: " + server.url("/latest.json") + ": the feed answered status 500");
  EXPECT_EQ(desktop_update_install(app, *manager).error(), kCheckFirst);
}

TEST_F(UpdatesTest, UnusableSettingsFailTheCheck) {
  for (const Json& settings : {Json(nullptr), Json{{"endpoints", {"http://127.0.0.1/latest.json"}}, {"pubkey", "k"}}}) {
    // The settings change after the plugin was installed, so this relies on the check reading them
    // anew each time.
    app.mutable_info().plugins["updater"] = settings;
    EXPECT_EQ(desktop_update_check(app, *manager).error(), kCouldNotCheck);
    // A flag left set by a failure would have later checks refused as already running.
    EXPECT_FALSE(manager->checking());
  }
  EXPECT_EQ(sink_->take().size(), 2u);
}

// The parameter is the `legacy` argument of publish(): false signs the prehashed way, true the
// legacy way.
class FullInstall : public UpdatesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullInstall, RunsTheVerifiedPackageAndEndsTheProcess) {
  // The script padded past one network chunk, so the download reports several.
  const std::string package = package_script() + "# " + std::string(200000, 'x') + "\n";
  publish(package, /*legacy=*/GetParam());
  serve_package(package);
  ASSERT_TRUE(desktop_update_check(app, *manager));

  auto answer = desktop_update_install(app, *manager);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(wait_for_marker());
  const std::string marker = updater::testing::read_text(scratch.path() / "installed");
  // The marker reads "<path> --passive". Splitting at the last space keeps a path with spaces
  // whole, but works only while the installer gets exactly one argument.
  EXPECT_EQ(marker.substr(marker.rfind(' ') + 1), "--passive");
  // The file the installer ran from must still be there and equal the served package byte for
  // byte. On success the temporary copy therefore stays, unlike after the failures tested below.
  EXPECT_EQ(updater::testing::read_text(marker.substr(0, marker.rfind(' '))), package);
  // The component ends the process after starting the installer (and again on the restart
  // that follows when a test's hook lets it return).
  ASSERT_FALSE(exits.empty());
  EXPECT_EQ(exits[0], 0);
  const auto events = progress();
  expect_download_events(events, package.size(), package.size());
  // Nothing follows "installing" on success; a failure would add "error".
  EXPECT_EQ(events.back().phase, "installing");
  EXPECT_FALSE(manager->installing());
  EXPECT_FALSE(manager->has_pending_update());
}

INSTANTIATE_TEST_SUITE_P(Signatures, FullInstall, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Legacy") : std::string("Prehashed"); });

TEST_F(UpdatesTest, PackageWithoutLengthCountsTheBytesItself) {
  const std::string package = package_script() + "# " + std::string(150000, 'y') + "\n";
  publish(package);
  serve_package(package, /*content_length=*/false);
  ASSERT_TRUE(desktop_update_check(app, *manager));
  ASSERT_TRUE(desktop_update_install(app, *manager));
  // Without a Content-Length the chunks report a null total, while the count itself still reaches
  // the full size.
  expect_download_events(progress(), package.size(), std::nullopt);
  ASSERT_TRUE(wait_for_marker());
}

TEST_F(UpdatesTest, TamperedPackageIsRefusedAfterTheInstallingEvent) {
  std::string package(120000, 'p');
  // The signature is made before byte 5000 is changed. The length stays the same, so the download
  // completes and only the signature check can notice.
  publish(package);
  package[5000] = 'q';
  serve_package(package);
  ASSERT_TRUE(desktop_update_check(app, *manager));
  sink_->take();
  EXPECT_EQ(desktop_update_install(app, *manager).error(), kCouldNotDownload);
  const auto events = progress();
  expect_download_events(events, package.size(), package.size());
  EXPECT_EQ(events.back().phase, "error");
  // A failed download or verification resets the count to 0 and the total to null, whatever had
  // arrived.
  EXPECT_EQ(events.back().downloaded, 0u);
  EXPECT_EQ(events.back().total, std::nullopt);
  const auto records = sink_->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, spdlog::level::warn);
  // rfind with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(records[0].second.rfind("signed update download or verification failed: the update signature does not "
                                    "verify: InvalidSignature",
                                    0),
            0u)
      << records[0].second;
  EXPECT_FALSE(manager->installing());
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(temp_root_empty());
  // A failed install uses up the kept update too; trying again takes a new check.
  EXPECT_EQ(desktop_update_install(app, *manager).error(), kCheckFirst);
}

TEST_F(UpdatesTest, TruncatedPackageEndsWithTheErrorEventOnly) {
  const std::string package(120000, 'p');
  publish(package);
  server.route("/package", [](const Request&, Connection& c) {
    // The header promises 120000 bytes but only 70000 follow. The download itself fails, so unlike
    // with a tampered package "installing" is never reached.
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 120000\r\n\r\n");
    c.write(std::string(70000, 'p'));
  });
  ASSERT_TRUE(desktop_update_check(app, *manager));
  EXPECT_EQ(desktop_update_install(app, *manager).error(), kCouldNotDownload);
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) EXPECT_NE(e.phase, "installing");
  EXPECT_EQ(events.back().phase, "error");
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(UpdatesTest, InstallerThatCannotStartGivesItsOwnSentence) {
  // The signature matches, so verification passes. The bytes begin neither with "#!" nor with a
  // full ELF mark (0x7f then 'E'), so the system can't run them.
  const std::string package(90000, '\x7f');  // verified, but not a program
  publish(package);
  serve_package(package);
  ASSERT_TRUE(desktop_update_check(app, *manager));
  sink_->take();
  EXPECT_EQ(desktop_update_install(app, *manager).error(), kCouldNotInstall);
  const auto events = progress();
  expect_download_events(events, package.size(), package.size());
  EXPECT_EQ(events.back().phase, "error");
  // The download was complete, so this error event keeps the full size, where a verification
  // failure reports 0 and null.
  EXPECT_EQ(events.back().downloaded, package.size());
  EXPECT_EQ(events.back().total, std::optional<std::uint64_t>(package.size()));
  const auto records = sink_->take();
  ASSERT_EQ(records.size(), 1u);
  // Logged as an error, while failed checks and downloads are warnings.
  EXPECT_EQ(records[0].first, spdlog::level::err);
  EXPECT_EQ(records[0].second.rfind("verified update installation failed: starting the installer failed", 0), 0u);
  EXPECT_FALSE(manager->installing());
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(UpdatesTest, DispatcherRefusesASecondCheckWhileOneRuns) {
  const std::string body = R"({"version":"0.6.0","url":"https://127.0.0.1/p","signature":"s"})";
  server.route("/latest.json", [this, body](const Request&, Connection& c) {
    // Holds the first check in its request until the gate opens, so it is certainly still running
    // when the second arrives.
    server.wait_gate("feed");
    c.respond(200, body, "application/json");
  });
  auto first = dispatch("desktop_update_check");
  server.wait_requests(1);
  // This answer comes while the feed is still held, so the refusal doesn't wait for the running
  // check.
  auto second = dispatch("desktop_update_check").get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Record(kAlreadyChecking));
  server.open_gate("feed");
  auto answered = first.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["version"], "0.6.0");
}

TEST_F(UpdatesTest, DispatcherRefusesInstallWithoutACheck) {
  auto answer = dispatch("desktop_update_install").get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Record(kCheckFirst));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdatesTest, InstallingIsTestedBeforeChecking) {
  const std::string package = package_script();
  publish(package);
  // Runs before the gated routes replace the plain ones, so it completes at once. It leaves 0.6.0
  // to install and counts as the server's first request.
  ASSERT_TRUE(dispatch("desktop_update_check").get());
  server.route("/package", [this, package](const Request&, Connection& c) {
    server.wait_gate("package");
    c.respond(200, package);
  });
  const std::string body = R"({"version":"0.7.0","url":"https://127.0.0.1/p","signature":"s"})";
  server.route("/latest.json", [this, body](const Request&, Connection& c) {
    server.wait_gate("feed");
    c.respond(200, body, "application/json");
  });

  auto check = dispatch("desktop_update_check");  // held in the feed
  // Requests are counted from the start of the test: 1 was the finished check, 2 is the held one
  // and 3 will be the package.
  server.wait_requests(2);
  auto install = dispatch("desktop_update_install");  // may start while a check runs; held in its download
  // Reaching the package request shows that a running check leaves the kept 0.6.0 in place;
  // dropping it when a check starts would have this install refused.
  server.wait_requests(3);
  EXPECT_TRUE(manager->installing());
  EXPECT_TRUE(manager->checking());
  // Both flags are set, so getting the installing sentence rather than the checking one shows
  // which is tested first.
  EXPECT_EQ(dispatch("desktop_update_check").get().error(), Record(kAlreadyInstalling));
  EXPECT_EQ(dispatch("desktop_update_install").get().error(), Record(kAlreadyInstalling));

  server.open_gate("package");
  server.open_gate("feed");
  EXPECT_TRUE(install.get());
  EXPECT_TRUE(check.get());
  ASSERT_TRUE(wait_for_marker());
  EXPECT_EQ(exits.at(0), 0);
}

// Uses no fixture or server: it looks only at the settings built into the program.
TEST(CompiledInSettings, BuildAnUpdaterWhoseKeyIsAMinisignKey) {
  const auto context = build_app_context(shell::AssetTable{});
  const auto& settings = context.plugins["updater"];
  EXPECT_TRUE(updater::Updater::build(settings, context.version));
  const std::string pubkey = settings["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // Building an updater doesn't prove the key usable: child_descriptors_test.cpp builds one with
  // the key "unused". So the key is decoded and parsed here. The setting is the base64 of a whole
  // key file's text; 152 characters are 38 groups of four, at most 114 bytes.
  auto key_file = minisign::base64_decode(pubkey);
  ASSERT_TRUE(key_file) << key_file.error();
  EXPECT_TRUE(minisign::PublicKey::from_text(std::string(key_file->begin(), key_file->end())));
}

}  // namespace
}  // namespace corvel::updates
