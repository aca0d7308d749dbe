// The update component against a local HTTPS server with a throw-away certificate authority,
// keys and signatures from the real minisign, and a real installer process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "updater/testing/fixtures.hpp"
#include "updater/testing/https_server.hpp"
#include "updater/updater.hpp"

namespace corvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::Connection;
using testing::HttpsServer;
using testing::Request;

// Gives each test its own server, scratch folder and list of exit statuses, while certificates and
// keys are shared by the suite. The members are public because the lambdas in the parameter tables
// below reach them through a reference to the test. The server is declared after the scratch
// folder, so it stops and joins its threads before that folder goes.
class UpdaterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = testing::shared_certificates();
    key_ = testing::shared_minisign_key("release");
    other_key_ = testing::shared_minisign_key("other");
  }
  static void TearDownTestSuite() { delete dir_; }

  // The server loads its certificate here, so certs_ must already be filled; the suite's setup
  // runs before the first test object is made.
  UpdaterTest() : server(certs_.cert_file, certs_.key_file) {}

  Options options() {
    Options o;
    o.ca_file = certs_.ca_file;
    // Records the status instead of ending the process, so install_update comes back to the test.
    // The hook captures this object and must not be called after the test is gone.
    o.exit = [this](int status) {
      std::lock_guard lock(mutex);
      exits.push_back(status);
    };
    // Update folders go below the test's own folder, so a check here does not clear those in the
    // system's temporary folder.
    o.temp_root = scratch.path();
    return o;
  }

  nlohmann::json settings(const std::string& endpoint, const std::string& pubkey) {
    // The inner braces make a one-element array, the form that build requires for the endpoints.
    return {{"endpoints", {endpoint}}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}};
  }

  Updater updater(const std::string& path = "/latest.json", std::optional<Options> o = std::nullopt) {
    // 0.5.0 is the running version that the feeds in these tests are compared with. Options given
    // by the caller replace the usual ones whole, so they should start from options() to keep the
    // test authority and the exit hook.
    auto built = Updater::build(settings(server.url(path), key_.pubkey), "0.5.0", o ? *o : options());
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  void serve_feed(std::string body, int status = 200) {
    // Body and status are captured by value, because the handler runs on a server thread after
    // this method has returned.
    server.route("/latest.json",
                 [body, status](const Request&, Connection& c) { c.respond(status, body, "application/json"); });
  }

  // A package that records its arguments in a marker file when it runs.
  std::string package_script(const fs::path& marker) {
    // The text is written under a .tmp name and then moved, so wait_for_file cannot see a
    // half-written marker. It reads "<path> <arguments>", split by one space. The marker's path
    // stands in single quotes in the script and must not contain one.
    return "#!/bin/sh\nprintf '%s %s' \"$0\" \"$*\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
           ".tmp' '" + marker.string() + "'\n";
  }

  // Signs by way of a file in the scratch folder and removes both that file and the .minisig
  // beside it, so they do not show up when a test lists the folder. Without a key given, the
  // release key that updater() trusts is used.
  std::string signed_package(const std::string& bytes, bool legacy = false, const testing::MinisignKey* key = nullptr) {
    const fs::path file = scratch.path() / "package.bin";
    testing::write_text(file, bytes);
    auto signature = testing::minisign_signature(key ? *key : key_, file, legacy);
    fs::remove(file);
    fs::remove(file.string() + ".minisig");
    return signature;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::Certificates certs_;
  static inline testing::MinisignKey key_, other_key_;

  testing::TempDir scratch;
  HttpsServer server;
  std::mutex mutex;
  std::vector<int> exits;
};

// One feed answer and what the check makes of it.
struct FeedAnswer {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits, without spaces or dashes.
  const char* name;
  int status;
  std::string body;
  std::string expect_version;  // "" with expect_error empty: no update
  std::string expect_error;    // part of the error text
};

class FeedCheck : public UpdaterTest, public ::testing::WithParamInterface<FeedAnswer> {};

// The package address and the signature are mere fillers: a check passes them on in the Update
// without fetching the one or verifying the other. The version goes into the JSON unescaped.
std::string feed(const std::string& version) {
  return R"({"version":")" + version +
         R"(","notes":"n","pub_date":"2026-01-05T09:30:00Z","url":"https://x/p","signature":"s"})";
}

TEST_P(FeedCheck, GivesAnUpdateOnlyForANewerVersion) {
  const auto& c = GetParam();
  serve_feed(c.body, c.status);
  auto result = updater().check_for_update();
  if (!c.expect_error.empty()) {
    ASSERT_FALSE(result);
    // Only a part is compared, because the full message starts with the feed's address, whose port
    // differs from run to run.
    EXPECT_NE(result.error().message.find(c.expect_error), std::string::npos) << result.error().message;
    return;
  }
  ASSERT_TRUE(result) << result.error().message;
  if (c.expect_version.empty()) {
    EXPECT_FALSE(result->has_value());
  } else {
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version, c.expect_version);
    EXPECT_EQ((*result)->current_version, "0.5.0");
    EXPECT_EQ((*result)->download_url, "https://x/p");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeedCheck,
    ::testing::Values(FeedAnswer{"Newer", 200, feed("0.6.0"), "0.6.0", ""},
                      FeedAnswer{"NewerPatch", 200, feed("0.5.1"), "0.5.1", ""},
                      FeedAnswer{"BuildMetadataRanksHigher", 200, feed("0.5.0+2"), "0.5.0+2", ""},
                      FeedAnswer{"Equal", 200, feed("0.5.0"), "", ""}, FeedAnswer{"Older", 200, feed("0.4.9"), "", ""},
                      FeedAnswer{"PreReleaseOfTheRunningVersion", 200, feed("0.5.0-rc.1"), "", ""},
                      FeedAnswer{"NoContent", 204, "", "", ""},
                      FeedAnswer{"NotFound", 404, "missing", "", "status 404"},
                      FeedAnswer{"ServerError", 500, feed("0.6.0"), "", "status 500"},
                      FeedAnswer{"Malformed", 200, "{\"version\":", "", "not valid JSON"},
                      FeedAnswer{"NoPackage", 200, R"({"version":"0.6.0"})", "", "no entry for linux-x86_64"},
                      FeedAnswer{"Oversized", 200, std::string(1024 * 1024 + 1, ' '), "", "larger than 1048576"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdaterTest, FeedRequestCarriesPlaceholdersAndAccept) {
  // The four placeholders must become linux, x86_64, 0.5.0 and installer, and the second is
  // written percent-encoded. Any other expansion would miss this route and get a 404, so the
  // successful result below already proves the path.
  server.route("/feed/linux/x86_64/0.5.0/installer", [](const Request&, Connection& c) { c.respond(204, ""); });
  auto result = updater("/feed/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}").check_for_update();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].headers["accept"], "application/json");
}

// The network sockets of this process that a program started by exec would inherit. (Local
// sockets are left out: the client library's resolver keeps a pair of its own without
// close-on-exec while it looks a name up.)
std::vector<std::string> inheritable_network_sockets() {
  // The seventh column of /proc/net/unix is the socket's inode, and the links in /proc/self/fd
  // read "socket:[inode]". A local socket with inode 4711 is thus found by the text
  // "socket:[4711]". The table's heading line only adds an entry that matches no descriptor.
  std::set<std::string> local;
  std::ifstream unix_sockets("/proc/net/unix");
  for (std::string line; std::getline(unix_sockets, line);) {
    std::istringstream fields(line);
    std::string field[7];
    for (auto& f : field) fields >> f;
    local.insert("socket:[" + field[6] + "]");
  }
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    // Other threads open and close descriptors meanwhile, so one that was listed may be gone when
    // its link is read; it is passed over.
    if (error || target.string().rfind("socket:", 0) != 0 || local.contains(target.string())) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    // A negative result means that the descriptor was closed after its link was read.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST_F(UpdaterTest, TheFeedConnectionIsClosedOnExec) {
  // Looked at while the client waits for the answer; the server's own sockets are close-on-exec.
  std::promise<std::vector<std::string>> seen;
  // The handler runs in this same process, so /proc/self/fd shows the client's end of the
  // connection as well as the server's. The promise can be set once only, which fits the single
  // request that one endpoint causes.
  server.route("/latest.json", [&seen](const Request&, Connection& c) {
    seen.set_value(inheritable_network_sockets());
    c.respond(204, "");
  });
  auto result = updater().check_for_update();
  ASSERT_TRUE(result) << result.error().message;
  // The value is there already: the handler sets it before it sends the answer that the check
  // waited for.
  EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, OversizedFeedWithoutLengthIsStoppedWhenItGrowsPast) {
  // The head gives no Content-Length, so the client cannot refuse the feed in advance and has to
  // count what arrives.
  server.route("/latest.json", [](const Request&, Connection& c) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    if (!c.write(head)) return;
    // 64 pieces of 64 KiB make 4 MiB, while the limit of 1 MiB is reached after 16. The loop stops
    // early once the client has gone and write gives false.
    const std::string piece(64 * 1024, ' ');
    for (int i = 0; i < 64 && c.write(piece); ++i) {
    }
  });
  auto result = updater().check_for_update();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("larger than 1048576"), std::string::npos) << result.error().message;
}

TEST_F(UpdaterTest, StalledFeedEnds) {
  server.route("/latest.json", [this](const Request&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\n{");
    // No test code opens this gate, so the connection stays open and silent after one body byte of
    // the promised 100. The server's destructor releases the handler.
    server.wait_gate("never");
  });
  Options o = options();
  // Far below the 60 s that the whole feed may take, so it is the stall limit that ends this
  // request.
  o.limits.stall_timeout = std::chrono::milliseconds(300);
  auto result = updater("/latest.json", o).check_for_update();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("no data arrived"), std::string::npos) << result.error().message;
}

TEST_F(UpdaterTest, SlowFeedEndsAtTheWholeFeedLimit) {
  // 1000 bytes at 50 ms each would need about 50 s. The handler leaves its loop when a write fails
  // after the client has given up, so the server's destructor does not wait for the rest.
  server.route("/latest.json", [](const Request&, Connection& c) {
    if (!c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n")) return;
    // A byte every 50 ms: never a stall, but the whole answer takes far longer than allowed.
    for (int i = 0; i < 1000 && c.write(" "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  Options o = options();
  o.limits.stall_timeout = std::chrono::milliseconds(5000);
  // Reached after about 12 bytes, while the stall limit of 5 s is never near because a byte comes
  // every 50 ms.
  o.limits.feed_timeout = std::chrono::milliseconds(600);
  auto result = updater("/latest.json", o).check_for_update();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttps) {
  serve_feed(feed("0.6.0"));
  // The address is built when the request comes in, from the port the server was given.
  server.route("/to-https", [this](const Request&, Connection& c) {
    c.respond(302, "", "text/plain", true, {"Location: " + server.url("/latest.json")});
  });
  server.route("/to-http", [this](const Request&, Connection& c) {
    c.respond(302, "", "text/plain", true,
              {"Location: http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json"});
  });
  auto followed = updater("/to-https").check_for_update();
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_TRUE(followed->has_value());
  auto refused = updater("/to-http").check_for_update();
  ASSERT_FALSE(refused);
  // One request for /to-https, one for /latest.json where it leads, and one for /to-http.
  EXPECT_EQ(server.requests().size(), 3u);  // the plain-http address was never asked
}

TEST_F(UpdaterTest, UntrustedCertificateIsRefused) {
  // The feed is valid and newer, so without the certificate check this call would give an update.
  serve_feed(feed("0.6.0"));
  Options o = options();
  o.ca_file.clear();  // the system store does not know the test authority
  auto result = updater("/latest.json", o).check_for_update();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
}

TEST_F(UpdaterTest, BuildRefusesUnusableSettings) {
  // In turn: no endpoints at all, an empty list, two schemes other than https, no public key, and
  // an unknown install mode. The key "k" is no obstacle, since build only asks that it be text; it
  // is decoded when a package is verified.
  const std::vector<nlohmann::json> bad = {
      nlohmann::json::object(),
      {{"endpoints", nlohmann::json::array()}, {"pubkey", "k"}},
      {{"endpoints", {"http://example.test/latest.json"}}, {"pubkey", "k"}},
      {{"endpoints", {"ftp://example.test/latest.json"}}, {"pubkey", "k"}},
      {{"endpoints", {"https://example.test/latest.json"}}},
      {{"endpoints", {"https://example.test/latest.json"}}, {"pubkey", "k"}, {"windows", {{"installMode", "loud"}}}},
  };
  for (const auto& s : bad) EXPECT_FALSE(Updater::build(s, "0.5.0", options())) << s.dump();
  // The scheme is compared without regard to case, and a missing "windows" section leaves the
  // install mode at passive.
  EXPECT_TRUE(Updater::build({{"endpoints", {"HTTPS://example.test/x"}}, {"pubkey", "k"}}, "0.5.0", options()));
}

// Downloads: progress callbacks, sizes and the signature check.
struct Progress {
  // One entry per on_chunk call: the size of the piece, then the total the server announced, or
  // nothing if it announced none.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  // A count rather than a flag, so that a second call of the finish callback would be noticed.
  int finished{0};
};

class DownloadTest : public UpdaterTest {
 public:
  tl::expected<std::vector<std::uint8_t>, UpdaterError> download(const Update& update, Progress& progress,
                                                                 std::optional<Options> o = std::nullopt) {
    // The feed address plays no part here: download_update takes the package's address from the
    // Update. Both callbacks write into `progress`, which the caller keeps alive during the call.
    return updater("/latest.json", o)
        .download_update(
            update,
            [&](std::uint64_t n, std::optional<std::uint64_t> total) { progress.chunks.emplace_back(n, total); },
            [&] { progress.finished++; });
  }

  // download_update reads only the address and the signature; the versions just make the Update
  // complete.
  Update update_for(const std::string& path, const std::string& signature) {
    Update u;
    u.version = "0.6.0";
    u.current_version = "0.5.0";
    u.download_url = server.url(path);
    u.signature = signature;
    return u;
  }

  void serve_package(const std::string& bytes, bool content_length = true) {
    // Replaces an earlier route for /package, so a test that sets its own handler must not call
    // this afterwards.
    server.route("/package", [bytes, content_length](const Request&, Connection& c) {
      c.respond(200, bytes, "application/octet-stream", content_length);
    });
  }
};

std::uint64_t sum(const Progress& p) {
  std::uint64_t total = 0;
  for (const auto& c : p.chunks) total += c.first;
  return total;
}

TEST_F(DownloadTest, VerifiedPackageWithLengthReportsEveryChunk) {
  // A TLS record carries at most 16384 bytes, so 300000 bytes take at least 19 of them. That is
  // why more than one piece is expected below.
  const std::string bytes(300000, 'z');
  serve_package(bytes);
  // Both kinds of minisign signature must pass: prehashed first, then legacy.
  for (bool legacy : {false, true}) {
    Progress progress;
    auto got = download(update_for("/package", signed_package(bytes, legacy)), progress);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), bytes.size());
    EXPECT_EQ(sum(progress), bytes.size());
    EXPECT_GT(progress.chunks.size(), 1u);
    for (const auto& c : progress.chunks) EXPECT_EQ(c.second, std::optional<std::uint64_t>(bytes.size()));
    EXPECT_EQ(progress.finished, 1);
  }
  EXPECT_EQ(server.requests().back().headers["accept"], "application/octet-stream");
}

TEST_F(DownloadTest, PackageWithoutLengthHasNoTotal) {
  const std::string bytes(100000, 'q');
  serve_package(bytes, false);
  Progress progress;
  auto got = download(update_for("/package", signed_package(bytes)), progress);
  ASSERT_TRUE(got) << got.error().message;
  // Without a length the end of the connection ends the body, and the pieces must still add up to
  // the whole package.
  EXPECT_EQ(sum(progress), bytes.size());
  for (const auto& c : progress.chunks) EXPECT_EQ(c.second, std::nullopt);
}

// One way to spoil a download that would otherwise succeed, and how it must fail.
struct BadPackage {
  const char* name;
  // Changes the served bytes, the signature or the options in place. One that needs a special
  // answer sets the /package route itself and clears `served` to say so.
  std::function<void(DownloadTest&, std::string& served, std::string& signature, Options& o)> spoil;
  // A part of the expected message; an empty text accepts any message.
  const char* error;
  // Tells failures after the transfer from those during it: on_finish runs once the whole body has
  // come with a good status, but before the signature is verified.
  bool finishes;  // whether the finish callback runs before the failure
};

class DownloadRefusal : public DownloadTest, public ::testing::WithParamInterface<BadPackage> {};

TEST_P(DownloadRefusal, GivesAnErrorAndNoBytes) {
  const std::string bytes(50000, 'b');
  std::string served = bytes;
  // Signed over the untouched bytes before anything is spoiled, so a change to `served` alone
  // makes the two disagree.
  std::string signature = signed_package(bytes);
  Options o = options();
  GetParam().spoil(*this, served, signature, o);
  // When `served` is empty the spoiler has already set the route, which serve_package would
  // overwrite.
  if (!served.empty()) serve_package(served);
  Progress progress;
  auto got = download(update_for("/package", signature), progress, o);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find(GetParam().error), std::string::npos) << got.error().message;
  EXPECT_EQ(progress.finished, GetParam().finishes ? 1 : 0);
}

// The first four cases download everything and fail in verification, so the finish callback has
// run. The others fail on a size limit, a broken or slow transfer, or the status, before that
// callback. LengthOverTheLimit is refused because the announced 50000 bytes exceed 1000.
// SignatureNotMinisign gets past the base64 step and fails in the parser behind it.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadRefusal,
    ::testing::Values(
        BadPackage{"Tampered", [](auto&, auto& s, auto&, auto&) { s[100] = 'c'; }, "InvalidSignature", true},
        BadPackage{"OtherKey",
                   [](DownloadTest& self, auto&, auto& sig, auto&) {
                     // The same bytes signed by another key, so the package matches its signature
                     // and just the key is wrong.
                     sig = self.signed_package(std::string(50000, 'b'), false, &self.other_key_);
                   },
                   "UnexpectedKeyId", true},
        BadPackage{"SignatureWithFinalNewline", [](auto&, auto&, auto& sig, auto&) { sig += "\n"; }, "not valid base64",
                   true},
        BadPackage{"SignatureNotMinisign", [](auto&, auto&, auto& sig, auto&) { sig = "eA=="; }, "InvalidEncoding",
                   true},
        BadPackage{"LengthOverTheLimit", [](auto&, auto&, auto&, Options& o) { o.limits.max_package_bytes = 1000; },
                   "larger than 1000", false},
        BadPackage{"Truncated",
                   [](DownloadTest& self, auto& s, auto&, auto&) {
                     self.server.route("/package", [](const Request&, Connection& c) {
                       c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 50000\r\n\r\n");
                       // 20000 of the promised 50000 bytes are sent; then the handler returns and
                       // the connection closes.
                       c.write(std::string(20000, 'b'));
                     });
                     s.clear();
                   },
                   "", false},
        BadPackage{"GrowsPastTheLimit",
                   [](DownloadTest& self, auto& s, auto&, Options& o) {
                     // The answer carries 50000 bytes without a length, so the limit can only act
                     // while the body is coming in.
                     o.limits.max_package_bytes = 40000;
                     self.server.route("/package", [](const Request&, Connection& c) {
                       c.respond(200, std::string(50000, 'b'), "application/octet-stream", false);
                     });
                     s.clear();
                   },
                   "larger than 40000", false},
        BadPackage{"TricklesPastTheWholePackageLimit",
                   [](DownloadTest& self, auto& s, auto&, Options& o) {
                     // At 50 ms a byte the package would take about 2500 s. The stall limit is
                     // kept well above the gap between bytes, so the limit of 600 ms for the whole
                     // package is what ends it.
                     o.limits.stall_timeout = std::chrono::milliseconds(5000);
                     o.limits.package_timeout = std::chrono::milliseconds(600);
                     self.server.route("/package", [](const Request&, Connection& c) {
                       if (!c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 50000\r\n\r\n")) return;
                       // A byte every 50 ms: never a stall, but far longer than the whole package may take.
                       for (int i = 0; i < 50000 && c.write("b"); ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     });
                     s.clear();
                   },
                   "timed out", false},
        BadPackage{"Missing",
                   [](DownloadTest& self, auto& s, auto&, auto&) {
                     self.server.route("/package", [](const Request&, Connection& c) { c.respond(404, "no"); });
                     s.clear();
                   },
                   "status 404", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdaterTest, PublicKeyIsDecodedWithoutTrimming) {
  const std::string bytes = "pkg";
  const std::string signature = signed_package(bytes);
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  // The unchanged pair must verify first; otherwise the two refusals below could have some other
  // cause than the added white space.
  EXPECT_TRUE(verify_package_signature(data, signature, key_.pubkey));
  EXPECT_FALSE(verify_package_signature(data, signature, key_.pubkey + "\n"));
  EXPECT_FALSE(verify_package_signature(data, " " + signature, key_.pubkey));
}

// Waits (up to a generous bound) until a file exists.
bool wait_for_file(const fs::path& path) {
  // Polls because install_update does not wait for the installer. It looks at existence alone, so
  // a file whose content matters must appear by a rename. The steady clock keeps the bound from
  // moving when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(UpdaterTest, InstallWritesAPrivateCopyAndRunsItWithThePassiveSwitch) {
  const fs::path marker = scratch.path() / "installed";
  const std::string script = package_script(marker);
  std::vector<std::uint8_t> bytes(script.begin(), script.end());
  // An empty Update will do, since install_update ignores it. Nor does it verify the bytes again:
  // download_update does that, so this unsigned script is accepted.
  auto installed = updater().install_update(Update{}, bytes);
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_TRUE(wait_for_file(marker));
  // The marker reads "<path> --passive"; what follows the first space is the argument list. This
  // relies on a scratch path without spaces.
  EXPECT_EQ(testing::read_text(marker).substr(testing::read_text(marker).find(' ') + 1), "--passive");
  EXPECT_EQ(exits, std::vector<int>{0});

  // The copy lies alone in a private folder.
  std::vector<fs::path> folders;
  // The scratch folder also holds the marker, so entries are picked by their prefix.
  for (const auto& e : fs::directory_iterator(scratch.path())) {
    if (e.path().filename().string().rfind("corvel-update-", 0) == 0) folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path copy = folders[0] / "corvel-installer";
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::read_text(copy), script);
  // For a script started through its #! line, $0 is the path that was executed, so this shows that
  // the copy itself ran.
  EXPECT_EQ(testing::read_text(marker).substr(0, testing::read_text(marker).find(' ')), copy.string());
}

// An install killed while it writes the installer never leaves a file under the installer's
// name that is not the whole package; the next check removes the folder it left, and only the
// update folders of this user.
TEST_F(UpdaterTest, AKilledInstallLeavesNoPartialInstallerAndTheNextCheckClearsItsFolder) {
  // 128 MiB take long enough to write that the parent can usually catch the child in the middle.
  constexpr std::size_t kSize = 128u << 20;
  // The child gets copies of the fixture's objects but only the calling thread, not the server's
  // acceptor.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::uint8_t> bytes(kSize, 'x');
    (void)updater().install_update(Update{}, bytes);
    // Ends without running destructors: the server's would try to join an acceptor thread that
    // does not exist in the child.
    std::_Exit(0);
  }
  // Killed as soon as the installer's first bytes are on disk.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The lock file stays empty, so a regular file with a size above zero is the installer, under
  // its partial or its final name.
  for (bool writing = false; !writing && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& e : fs::recursive_directory_iterator(scratch.path())) {
      std::error_code ignored;
      writing = writing || (e.is_regular_file(ignored) && e.file_size(ignored) > 0);
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Once the child is reaped its descriptors are closed, which frees the folder's lock for the
  // check below.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  // Listed before the decoys are made, so it holds just what the killed install left.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(scratch.path())) left.push_back(e.path());
  for (const auto& folder : left) {
    std::error_code ignored;
    // The kill may come after the rename. Then the installer's name exists, and the file must have
    // its full size.
    if (fs::exists(folder / "corvel-installer")) {
      EXPECT_EQ(fs::file_size(folder / "corvel-installer", ignored), kSize);
    }
  }

  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(outside);
  testing::write_text(outside / "kept", "kept");
  // The name carries the prefix, but the check uses lstat and passes over links. Following it
  // would delete the file behind it.
  fs::create_directory_symlink(outside, scratch.path() / "corvel-update-link");
  fs::create_directories(scratch.path() / "corvel-update-foreign");
  // Giving the folder to another user works only with the needed privilege. The result is kept,
  // because without it the folder stays this user's and the check is right to remove it.
  const bool foreign = ::chown((scratch.path() / "corvel-update-foreign").c_str(), 65534, 65534) == 0;
  // Lacks the "corvel-update-" prefix, so it must stay although it belongs to this user.
  fs::create_directories(scratch.path() / "corvel-other");
  // The same version as the running one, so no update is found; the clearing happens before the
  // feed is asked.
  serve_feed(feed("0.5.0"));
  auto checked = updater().check_for_update();
  ASSERT_TRUE(checked) << checked.error().message;

  for (const auto& folder : left) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_EQ(testing::read_text(scratch.path() / "corvel-update-link" / "kept"), "kept");
  EXPECT_EQ(fs::exists(scratch.path() / "corvel-update-foreign"), foreign);
  EXPECT_TRUE(fs::exists(scratch.path() / "corvel-other"));
}

// Two programs share one temporary folder. A check removes the folders that earlier runs left
// (locked or from before folders had a lock), never the folder of a program that is still writing
// its installer (stopped in the middle here) nor that of an installer still running.
TEST_F(UpdaterTest, ACheckRemovesOnlyTheUpdateFoldersNoRunningProgramHolds) {
  serve_feed(feed("0.5.0"));
  // Lists only names with the update prefix, since the marks that the two installers make lie in
  // the same scratch folder.
  auto folders = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch.path())) {
      if (e.path().filename().string().rfind("corvel-update-", 0) == 0) names.insert(e.path().filename().string());
    }
    return names;
  };
  // A failed ASSERT leaves just this lambda, not the whole test.
  auto check = [&] {
    auto checked = updater().check_for_update();
    ASSERT_TRUE(checked) << checked.error().message;
  };

  // The other program writes its installer: a script that lets its folder's lock go and says so.
  // It is stopped while it writes: its installer's first bytes are on disk under the partial name.
  // A writer that got past its writing before the stop reached it (a busy machine may let it write,
  // rename and start its installer meanwhile) is let go to its end, its folder and its installer's
  // mark are removed, and another writer is started.
  const fs::path written = scratch.path() / "written-installer-ran";
  // Descriptor 3 is the inherited lock of the folder. It is closed before the mark is made, so
  // whoever sees the mark can rely on the lock being free.
  std::string script = "#!/bin/sh\nexec 3>&-\n: > '" + written.string() + "'\nexit 0\n";
  // Padding up to 128 MiB so that the write can be caught halfway. It follows the exit line, and
  // the shell ends before it would get there.
  script.resize(128u << 20, '#');
  const auto partial_size = [&](const std::string& name) {
    std::error_code ignored;
    const auto size = fs::file_size(scratch.path() / name / "corvel-installer.partial", ignored);
    // With an error, for example after the rename, file_size returns the largest value, which
    // would pass for a big file; 0 is given instead.
    return ignored ? 0 : size;
  };
  pid_t writer = -1;
  int status = 0;
  std::string writing;
  for (int attempt = 0; attempt < 20 && writing.empty(); ++attempt) {
    writer = ::fork();
    if (writer == 0) {
      std::vector<std::uint8_t> bytes(script.begin(), script.end());
      // The exit status carries the install result to the parent, which checks it at the end.
      // Leaving by _Exit also skips the copied server's destructor.
      std::_Exit(updater().install_update(Update{}, bytes) ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& name : folders()) {
        if (partial_size(name) > 0) seen = name;
      }
    }
    ASSERT_EQ(::kill(writer, SIGSTOP), 0);
    // Signals act with a delay; waiting with WUNTRACED returns once the writer has really stopped,
    // so the file names can no longer change.
    ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
    ASSERT_FALSE(seen.empty()) << "the writer wrote nothing in 20 s";
    // Looked at again, because the writer ran on between the first look and the stop. If the
    // partial name still has bytes, the rename has not happened and the writer holds its lock.
    if (partial_size(seen) > 0) {
      writing = seen;
      break;
    }
    ASSERT_EQ(::kill(writer, SIGCONT), 0);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(wait_for_file(written));
    // A mark left here would satisfy the wait for the next writer's installer before that one has
    // run.
    fs::remove(written);
    fs::remove_all(scratch.path() / seen);
  }
  ASSERT_FALSE(writing.empty()) << "no writer was stopped while it wrote";

  // Left by earlier runs.
  for (const char* left : {"corvel-update-left", "corvel-update-without-lock"}) {
    // One of these gets a lock file that nobody has locked; in the other the check has to create
    // it before it can take the lock.
    fs::create_directories(scratch.path() / left);
    testing::write_text(scratch.path() / left / "corvel-installer", "x");
  }
  testing::write_text(scratch.path() / "corvel-update-left" / "corvel-update.lock", "");

  // This program's installer runs on, holding its folder's lock.
  const fs::path running = scratch.path() / "running-installer";
  // The shell writes its own process id, and exec keeps both that id and descriptor 3 for sleep.
  // So the id read below names the process that holds the lock. The move again makes sure the
  // number is complete when it is read.
  const std::string waiting = "#!/bin/sh\necho $$ > '" + running.string() + ".tmp' && mv '" + running.string() +
                              ".tmp' '" + running.string() + "'\nexec sleep 600\n";
  // This process closes its own copy of the lock when install_update returns. The lock stays taken
  // because the installer still has the same open file.
  auto installed = updater().install_update(Update{}, std::vector<std::uint8_t>(waiting.begin(), waiting.end()));
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_TRUE(wait_for_file(running));
  const pid_t installer = std::stoi(testing::read_text(running));
  std::set<std::string> held = folders();
  held.erase("corvel-update-left");
  held.erase("corvel-update-without-lock");
  // The stopped writer's folder and the running installer's folder.
  ASSERT_EQ(held.size(), 2u);

  check();
  // Exactly the two folders without a holder are gone.
  EXPECT_EQ(folders(), held);

  // The writer finishes: its installer starts, from the folder it wrote.
  ASSERT_EQ(::kill(writer, SIGCONT), 0);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // Status 0 means that the writer's install_update succeeded although a check ran while it was
  // stopped.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(wait_for_file(written));
  // Once its installer has ended, a folder is one an earlier run left.
  ASSERT_EQ(::kill(installer, SIGKILL), 0);
  // The installer is a child of this process, so it can be waited for; after that its descriptor
  // is closed and the lock is free.
  ASSERT_EQ(::waitpid(installer, &status, 0), installer);
  check();
  // Both folders can go now: the writer's installer dropped its lock before it made its mark, and
  // the other installer is dead.
  EXPECT_EQ(folders(), std::set<std::string>{});
}

TEST_F(UpdaterTest, InstallThatCannotStartLeavesNothingBehind) {
  // Neither a program format that the kernel knows nor a script with a #! line, so the copy is
  // written but cannot be executed.
  std::vector<std::uint8_t> not_a_program{'\x7f', 'x', 'y'};
  auto failed = updater().install_update(Update{}, not_a_program);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("starting the installer failed"), std::string::npos) << failed.error().message;
  // After the failed start the installer, the lock file and the folder itself are removed.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // The exit hook is called only after a successful start, so a failed install leaves the program
  // running.
  EXPECT_TRUE(exits.empty());

  Options o = options();
  // A plain file as the temporary folder makes the creation of the update folder fail, before any
  // byte of the package is written.
  o.temp_root = scratch.path() / "a-file";
  testing::write_text(o.temp_root, "x");
  auto no_folder = updater("/latest.json", o).install_update(Update{}, not_a_program);
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().message.find("Not a directory"), std::string::npos) << no_folder.error().message;
}

}  // namespace
}  // namespace corvel::updater
