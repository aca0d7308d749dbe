// sealcheck as a real process, against keys and signatures made by the real minisign tool.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "minisign/base64.hpp"
#include "os/testing/temp_folder.hpp"
#include "sealcheck.hpp"
#include "text.hpp"
#include "updater/testing/fixtures.hpp"

namespace corvel::sealcheck {
namespace {

namespace fs = std::filesystem;

using updater::testing::base64;
using updater::testing::Ran;
using updater::testing::read_text;
using updater::testing::run_program;
using updater::testing::write_text;

// std::getline drops the "\n" and gives no extra line after a final one, so a minisign signature
// file becomes exactly four entries. A "\r" before the "\n" would stay in its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Puts `end` after every line, the last one included; assemble takes that last one off again when
// a case asks for it.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// Decodes a Base64 line, lets `change` edit the bytes, encodes it again.
std::string edit_line(const std::string& line, const std::function<void(std::string&)>& change) {
  // The result is used without a check, so `line` must still be valid Base64 when a case edits it.
  auto bytes = minisign::base64_decode(line);
  std::string raw(bytes->begin(), bytes->end());
  change(raw);
  return base64(raw);
}

// Keys made with `minisign -G -W`, a payload, and its signatures, once for the suite.
class SealcheckProgram : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so the derived parameterized suites get their
  // own folder, keys and signatures. The order matters: the folder comes first, then the keys,
  // then the payload, and the signatures last because they need both.
  static void SetUpTestSuite() {
    folder_.emplace("sealcheck-test");
    dir_ = folder_->path();
    // Pair "a" signs everything in these tests; "b" exists only so that the OtherKey case has a
    // valid key that did not make the signature.
    for (const char* name : {"a", "b"}) {
      // -W leaves the secret key without a password, so neither this call nor the later signing
      // waits for input.
      const auto made = run_program(dir_, {MINISIGN_PROGRAM, "-G", "-W", "-f", "-p", (dir_ / name).string() + ".pub",
                                           "-s", (dir_ / name).string() + ".key"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    std::string payload(200000, '\0');
    // Gives a fixed pattern that repeats every 256 bytes. Byte 1000, which PayloadByteChanged
    // flips, is 7000 % 256 = 88 and becomes 89.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 256);
    write_text(dir_ / "payload.bin", payload);
    sign("payload.bin", "a", "prehashed.minisig", false);
    sign("payload.bin", "a", "legacy.minisig", true);
  }
  static void TearDownTestSuite() { folder_.reset(); }

  // Signs a file of the folder with the secret key of the named pair and writes the signature to
  // `out`. The ASSERT returns from this function only, so after a failure the calling test goes on
  // and fails again at the missing or stale signature.
  static void sign(const std::string& payload, const std::string& key, const std::string& out, bool legacy) {
    std::vector<std::string> argv{
        MINISIGN_PROGRAM,     "-S", "-s", (dir_ / key).string() + ".key", "-m", (dir_ / payload).string(), "-x",
        (dir_ / out).string()};
    // With -l minisign signs the payload itself instead of its hash, which is the form sealcheck
    // refuses as UnsupportedLegacyMode.
    if (legacy) argv.push_back("-l");
    const auto signed_ = run_program(dir_, argv);
    ASSERT_EQ(signed_.status, 0) << signed_.err;
  }

  static std::string file(const std::string& name) { return read_text(dir_ / name); }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }

  // Runs sealcheck with the signature text and key text given as minisign files.
  static Ran sealcheck(const std::string& payload_path, const std::string& signature_text,
                       const std::string& key_text) {
    // Wraps the whole signature text in one Base64 line. The newline after it is outside the
    // encoding and is trimmed by the tool, while line ends inside the text are preserved for the
    // minisign parser. Each call overwrites the same file.
    write_text(dir_ / "case.sig.b64", base64(signature_text) + "\n");
    return run_program(dir_, {SEALCHECK_PROGRAM, payload_path, path("case.sig.b64"), base64(key_text)});
  }
  // Gives the reference verdict on the same texts, here as plain minisign files without the outer
  // Base64. -H makes minisign insist on a prehashed signature, so it refuses the legacy case just
  // as sealcheck does.
  static Ran minisign_verify(const std::string& payload_path, const std::string& signature_text,
                             const std::string& key_text) {
    write_text(dir_ / "case.minisig", signature_text);
    write_text(dir_ / "case.pub", key_text);
    return run_program(dir_, {MINISIGN_PROGRAM, "-V", "-H", "-q", "-p", path("case.pub"), "-x", path("case.minisig"),
                              "-m", payload_path});
  }

  // Static, since the suite's set-up fills them before any test object exists. The optional lets
  // TearDownTestSuite remove the folder at a set moment and the next suite start with a new one.
  static inline std::optional<os::testing::TempFolder> folder_;
  static inline fs::path dir_;
};

// One way of spoiling (or not) the payload, the signature file or the key file.
struct Tamper {
  const char* name;
  const char* expected;  // sealcheck's error line after "Error: ", or "" when both accept
  // Edits its arguments in place. The lines come without their ends, which assemble adds
  // afterwards, so a "\r" appended here lands just before the line's end.
  std::function<void(std::string& payload, std::vector<std::string>& sig, std::vector<std::string>& key)> change;
  // Names a file made by SetUpTestSuite; the legacy case is the one that picks the other.
  const char* signature = "prehashed.minisig";
  std::string sig_end = "\n";  // how the signature file's lines end
  std::string key_end = "\n";
  bool sig_final_end = true;  // whether the last line has its end
  bool key_final_end = true;
};

// Flips the lowest bit of the byte at `at`, so the value is sure to change while the length stays
// the same. `at` must lie inside `bytes`.
void flip_first(std::string& bytes, std::size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x01); }

// Builds the table that both programs are run on. Each case spoils one thing, so the expected
// error can be traced to a single cause; cases with an empty error hold changes that both programs
// must accept.
std::vector<Tamper> tamper_cases() {
  auto none = [](std::string&, std::vector<std::string>&, std::vector<std::string>&) {};
  // Signature lines are 0 the untrusted comment, 1 the signature, 2 the trusted comment and 3 the
  // global signature; key lines are 0 the comment and 1 the key. Decoded, lines s[1] and k[1]
  // start with two algorithm bytes and eight key id bytes. So offset 1 changes the algorithm and
  // offset 3 the key id, while 20 in the key and 40 in the signature reach the bytes after the id.
  // The untrusted comment is not signed, so new text there passes as long as its prefix stays.
  std::vector<Tamper> cases = {
      {"Untouched", "", none},
      {"LegacySignature", "UnsupportedLegacyMode", none, "legacy.minisig"},
      {"PayloadByteChanged", "InvalidSignature", [](auto& p, auto&, auto&) { flip_first(p, 1000); }},
      {"PayloadTruncated", "InvalidSignature", [](auto& p, auto&, auto&) { p.pop_back(); }},
      {"PayloadExtended", "InvalidSignature", [](auto& p, auto&, auto&) { p += '\0'; }},
      {"PayloadEmpty", "InvalidSignature", [](auto& p, auto&, auto&) { p.clear(); }},
      {"TrustedCommentChanged", "InvalidSignature", [](auto&, auto& s, auto&) { s[2] += "x"; }},
      {"TrustedCommentTrailingBlank", "InvalidSignature", [](auto&, auto& s, auto&) { s[2] += " "; }},
      {"UntrustedCommentChanged", "", [](auto&, auto& s, auto&) { s[0] = "untrusted comment: another text"; }},
      {"UntrustedCommentPrefixMissing", "InvalidEncoding", [](auto&, auto& s, auto&) { s[0] = "comment: x"; }},
      {"TrustedCommentPrefixMissing", "InvalidEncoding",
       [](auto&, auto& s, auto&) { s[2] = "trusted comment:" + s[2].substr(17); }},
      {"SignatureBytesChanged", "InvalidSignature",
       [](auto&, auto& s, auto&) { s[1] = edit_line(s[1], [](std::string& b) { flip_first(b, 40); }); }},
      {"GlobalSignatureChanged", "InvalidSignature",
       [](auto&, auto& s, auto&) { s[3] = edit_line(s[3], [](std::string& b) { flip_first(b, 5); }); }},
      {"SignatureKeyIdChanged", "UnexpectedKeyId",
       [](auto&, auto& s, auto&) { s[1] = edit_line(s[1], [](std::string& b) { flip_first(b, 3); }); }},
      {"PublicKeyIdChanged", "UnexpectedKeyId",
       [](auto&, auto&, auto& k) { k[1] = edit_line(k[1], [](std::string& b) { flip_first(b, 3); }); }},
      {"PublicKeyBytesChanged", "InvalidSignature",
       [](auto&, auto&, auto& k) { k[1] = edit_line(k[1], [](std::string& b) { flip_first(b, 20); }); }},
      {"SignatureAlgorithmUnknown", "UnsupportedAlgorithm",
       [](auto&, auto& s, auto&) { s[1] = edit_line(s[1], [](std::string& b) { b[1] = 'X'; }); }},
      {"PublicKeyAlgorithmUnknown", "UnexpectedAlgorithm",
       [](auto&, auto&, auto& k) { k[1] = edit_line(k[1], [](std::string& b) { b[1] = 'D'; }); }},
      {"SignatureLineBadSymbol", "InvalidEncoding", [](auto&, auto& s, auto&) { s[1][10] = '!'; }},
      {"SignatureLinePaddingMissing", "InvalidEncoding", [](auto&, auto& s, auto&) { s[1].pop_back(); }},
      {"SignatureLineTrailingBlank", "InvalidEncoding", [](auto&, auto& s, auto&) { s[1] += " "; }},
      {"SignatureLineShort", "InvalidEncoding",
       [](auto&, auto& s, auto&) { s[1] = edit_line(s[1], [](std::string& b) { b.pop_back(); }); }},
      {"GlobalLineLong", "InvalidEncoding",
       [](auto&, auto& s, auto&) { s[3] = edit_line(s[3], [](std::string& b) { b += 'x'; }); }},
      {"KeyLineShort", "InvalidEncoding",
       [](auto&, auto&, auto& k) { k[1] = edit_line(k[1], [](std::string& b) { b.pop_back(); }); }},
      {"KeyLineBadSymbol", "InvalidEncoding", [](auto&, auto&, auto& k) { k[1][5] = '*'; }},
      {"SignatureThreeLines", "InvalidEncoding", [](auto&, auto& s, auto&) { s.resize(3); }},
      {"SignatureOneLine", "InvalidEncoding", [](auto&, auto& s, auto&) { s.resize(1); }},
      {"SignatureEmpty", "InvalidEncoding", [](auto&, auto& s, auto&) { s.clear(); }},
      {"KeyOneLine", "InvalidEncoding", [](auto&, auto&, auto& k) { k.resize(1); }},
      {"LinesAfterTheSignature", "", [](auto&, auto& s, auto&) { s.push_back("more text"); }},
      {"LinesAfterTheKey", "", [](auto&, auto&, auto& k) { k.push_back("more text"); }},
      {"OtherKey", "UnexpectedKeyId", none},
  };
  Tamper crlf{"CrLfLineEnds", "", none};
  // Applies to both files, so the signature and the key parser each meet CR LF ends.
  crlf.sig_end = crlf.key_end = "\r\n";
  cases.push_back(crlf);
  Tamper no_final{"NoFinalNewline", "", none};
  // Leaves the last line of each file without an end, which must still count as a whole line.
  no_final.sig_final_end = no_final.key_final_end = false;
  cases.push_back(no_final);
  // Copied from crlf to keep its "\r\n" ends; assemble then removes both characters after the last
  // line, not just the "\n".
  Tamper crlf_no_final = crlf;
  crlf_no_final.name = "CrLfWithoutFinalEnd";
  crlf_no_final.sig_final_end = crlf_no_final.key_final_end = false;
  cases.push_back(crlf_no_final);

  // The signature line ends at LF or CR LF; every other line also ends at its first CR.
  Tamper crcrlf{"CrCrLfLineEnds", "InvalidEncoding", none};
  // On the signature line the end takes "\r\n" and leaves one "\r" in the Base64 text, which makes
  // it invalid. That one line is enough to refuse the whole file.
  crcrlf.sig_end = crcrlf.key_end = "\r\r\n";
  cases.push_back(crcrlf);
  // These put the CR in one line at a time, to show which line is strict. Appending "\r\r" before
  // the usual "\n" gives that line alone the end "\r\r\n". In TrustedCommentCrThenText the added
  // text falls after the first CR, so the signed comment is unchanged. In
  // TrustedCommentPrefixCutByCr the prefix "trusted comment: " is 17 characters and the CR comes
  // after 16, so the line is cut before its blank and the prefix no longer matches.
  const std::vector<Tamper> carriage_returns = {
      {"SignatureLineCrCrLf", "InvalidEncoding", [](auto&, auto& s, auto&) { s[1] += "\r\r"; }},
      {"SignatureLineCrThenText", "InvalidEncoding", [](auto&, auto& s, auto&) { s[1] += "\rmore text"; }},
      {"UntrustedCommentCrCrLf", "", [](auto&, auto& s, auto&) { s[0] += "\r\r"; }},
      {"TrustedCommentCrCrLf", "", [](auto&, auto& s, auto&) { s[2] += "\r\r"; }},
      {"TrustedCommentCrThenText", "", [](auto&, auto& s, auto&) { s[2] += "\r more text"; }},
      {"TrustedCommentPrefixCutByCr", "InvalidEncoding",
       [](auto&, auto& s, auto&) { s[2] = "trusted comment:\r" + s[2].substr(16); }},
      {"GlobalLineCrCrLf", "", [](auto&, auto& s, auto&) { s[3] += "\r\r"; }},
      {"GlobalLineCrThenText", "", [](auto&, auto& s, auto&) { s[3] += "\rmore text"; }},
      {"KeyLineCrCrLf", "", [](auto&, auto&, auto& k) { k[1] += "\r\r"; }},
      {"KeyLineCrThenText", "", [](auto&, auto&, auto& k) { k[1] += "\rmore text"; }},
  };
  cases.insert(cases.end(), carriage_returns.begin(), carriage_returns.end());
  return cases;
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Tamper. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const Tamper& c, std::ostream* os) { *os << c.name; }

// Joins the shared files of SealcheckProgram with one table row per test.
class SealcheckAgreesWithMinisign : public SealcheckProgram, public ::testing::WithParamInterface<Tamper> {};

// Turns edited lines back into file text. With final_end false the last end is cut off by its own
// length, one byte for "\n" and two for "\r\n". No lines give an empty text, and the check for
// that keeps the subtraction from wrapping below zero.
std::string assemble(const std::vector<std::string>& lines, const std::string& end, bool final_end) {
  std::string text = join(lines, end);
  if (!final_end && !lines.empty()) text.resize(text.size() - end.size());
  return text;
}

// Spoils fresh copies of the good files, then runs minisign and sealcheck on the same result. Both
// must agree on whether to accept it, and sealcheck must also give the exact error.
TEST_P(SealcheckAgreesWithMinisign, OnTamperedInput) {
  const auto& c = GetParam();
  std::string payload = file("payload.bin");
  auto sig = lines_of(file(c.signature));
  // OtherKey is chosen by its name, because `change` can edit lines but not pick another file.
  // Renaming that row without this line would test the right key and break the case.
  auto key = lines_of(file(std::string(c.name) == "OtherKey" ? "b.pub" : "a.pub"));
  c.change(payload, sig, key);
  write_text(dir_ / "case.payload", payload);
  const std::string sig_text = assemble(sig, c.sig_end, c.sig_final_end);
  const std::string key_text = assemble(key, c.key_end, c.key_final_end);

  const Ran reference = minisign_verify(path("case.payload"), sig_text, key_text);
  const Ran ours = sealcheck(path("case.payload"), sig_text, key_text);
  const bool expect_ok = std::string(c.expected).empty();
  // minisign is held only to accepting or refusing; the kind of error is asked of sealcheck alone.
  // A failure here means the table's expectation is wrong, not sealcheck.
  EXPECT_EQ(reference.status == 0, expect_ok) << "minisign: " << reference.err;
  if (expect_ok) {
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, "[seal-check] verified case.payload against the embedded updater key\n");
    EXPECT_EQ(ours.err, "");
  } else {
    EXPECT_EQ(ours.status, 1);
    // Compares the whole line, so anything else written to stderr also fails the case.
    EXPECT_EQ(ours.err, "Error: " + std::string(c.expected) + "\n");
    EXPECT_EQ(ours.out, "");
  }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, SealcheckAgreesWithMinisign, ::testing::ValuesIn(tamper_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SealcheckProgram, WrongArgumentCountGivesTheUsageLine) {
  // With the program's name these are lists of 1, 3 and 5 entries around the 4 that sealcheck_main
  // asks for. The files named need not exist, since the count is checked before anything is
  // opened.
  const std::vector<std::vector<std::string>> calls = {{SEALCHECK_PROGRAM},
                                                       {SEALCHECK_PROGRAM, "a", "b"},
                                                       {SEALCHECK_PROGRAM, "a", "b", "c", "d"}};
  for (const auto& argv : calls) {
    const Ran ran = run_program(dir_, argv);
    EXPECT_EQ(ran.status, 1);
    // The inner quotes belong to the output: the usage text is a plain message, and debug_form
    // quotes those.
    EXPECT_EQ(ran.err, "Error: \"usage: seal-check <payload> <signature-file> <encoded-public-key>\"\n");
    EXPECT_EQ(ran.out, "");
  }
}

// Cases on the encoded texts and the files, with sealcheck's exact error line.
struct InputCase {
  const char* name;
  // Receives the Base64 of the good signature text and returns what to write, so a case can keep,
  // surround or replace it.
  std::function<std::string(const std::string& sig_b64)> signature_file;  // content of the signature file
  std::function<std::string(const std::string& key_b64)> key_argument;
  // Taken relative to the suite's folder; an empty value also stands for payload.bin.
  std::string payload = "payload.bin";
  std::string signature_path;  // when set, used instead of a file with `signature_file`
  // Matched as the start of the text after "Error: ", so a case may stop early. SignatureBadLength
  // does so after "invalid length " and leaves the number open.
  std::string expected;        // "" for success
};

std::vector<InputCase> input_cases() {
  auto same = [](const std::string& t) { return t; };
  auto newline = [](const std::string& t) { return t + "\n"; };
  // Blanks around a text are trimmed, but a line break at offset 76 is inside it and is reported
  // as symbol 0x0A. "/w==" decodes to the single byte 0xFF, which is not UTF-8, and "eA==" to "x",
  // which is text but not a minisign key. Several rows are bad in two places to fix the order of
  // the steps: with "eA==" and a missing payload the file error wins, because the payload is
  // opened before the key is parsed. The oversized file would be fine after trimming, yet its size
  // is checked first.
  return {
      {"SignatureWithFinalNewline", newline, same, "payload.bin", "", ""},
      {"SignatureSurroundedByBlanks", [](const auto& t) { return " \t\r\n" + t + "  \n\n"; }, same, "payload.bin", "",
       ""},
      {"SignatureUnicodeSpaces", [](const auto& t) { return "\u3000\u00a0" + t + "\u2029"; }, same, "payload.bin", "",
       ""},
      {"KeyWithBlanks", newline, [](const auto& t) { return "  " + t + "\n\u2003"; }, "payload.bin", "", ""},
      {"SignatureBrokenOverLines", [](const auto& t) { return t.substr(0, 76) + "\n" + t.substr(76) + "\n"; }, same, "",
       "", "\"updater signature is not valid base64: invalid symbol byte 0x0A at offset 76\""},
      {"SignatureNotBase64", [](const auto& t) { return "%" + t; }, same, "", "",
       "\"updater signature is not valid base64: invalid symbol '%' (0x25) at offset 0\""},
      {"SignatureBadLength", [](const auto& t) { return t.substr(0, t.size() - 1); }, same, "", "",
       "\"updater signature is not valid base64: invalid length "},
      {"KeyCharacterChanged", newline, [](const auto& t) { return "\"" + t.substr(1); }, "", "",
       "\"embedded updater public key is not valid base64: invalid symbol '\\\"' (0x22) at offset 0\""},
      {"KeyNotUtf8AfterDecoding", newline, [](const auto&) { return std::string("/w=="); }, "", "",
       "\"embedded updater public key is not UTF-8: invalid byte sequence 0xFF at index 0\""},
      {"KeyArgumentNotUtf8", newline, [](const auto& t) { return "\xff" + t; }, "", "",
       "\"embedded updater public key is not valid base64: invalid symbol byte 0xFF at offset 0\""},
      {"SignatureFileMissing", newline, same, "payload.bin", "missing.sig",
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"SignatureFileIsAFolder", newline, same, "payload.bin", ".",
       "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
      {"SignatureFileUnderAFile", newline, same, "payload.bin", "payload.bin/x",
       "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }"},
      {"SignatureFileNotUtf8", [](const auto& t) { return t + "\n\xc3"; }, same, "", "",
       "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"},
      {"SignatureFileOverOneMiB", [](const auto& t) { return t + std::string(1024 * 1024, ' '); }, same, "", "",
       "\"updater signature file is larger than 1 MiB\""},
      {"PayloadMissing", newline, same, "missing.bin", "",
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"PayloadIsAFolder", newline, same, ".", "", "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
      {"KeyNotMinisignFormBeforePayloadOpens", newline, [](const auto&) { return std::string("eA=="); }, "missing.bin",
       "", "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"KeyNotMinisignForm", newline, [](const auto&) { return std::string("eA=="); }, "payload.bin", "",
       "InvalidEncoding"},
      {"SignatureDecodedBeforeKeyAndPayload", [](const auto&) { return std::string("!"); },
       [](const auto&) { return std::string("!"); }, "missing.bin", "",
       "\"updater signature is not valid base64: invalid symbol '!' (0x21) at offset 0\""},
  };
}

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class SealcheckInput : public SealcheckProgram, public ::testing::WithParamInterface<InputCase> {};

// Runs one row and checks the error of the earliest step that fails, or the success line when
// nothing is expected to.
TEST_P(SealcheckInput, ReportsTheFirstFailingStep) {
  const auto& c = GetParam();
  const std::string sig_b64 = base64(file("prehashed.minisig"));
  const std::string key_b64 = base64(file("a.pub"));
  std::string sig_path = c.signature_path.empty() ? path("input.sig") : path(c.signature_path);
  // Written only when the row sets no path of its own. Otherwise missing.sig has to stay missing,
  // and "payload.bin/x" could not be created at all.
  if (c.signature_path.empty()) write_text(sig_path, c.signature_file(sig_b64));
  const Ran ran = run_program(dir_, {SEALCHECK_PROGRAM, path(c.payload.empty() ? "payload.bin" : c.payload), sig_path,
                                     c.key_argument(key_b64)});
  if (c.expected.empty()) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "[seal-check] verified payload.bin against the embedded updater key\n");
  } else {
    EXPECT_EQ(ran.status, 1);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(ran.err.rfind("Error: " + c.expected, 0), 0u) << ran.err;
    EXPECT_EQ(ran.err.back(), '\n');
    EXPECT_EQ(ran.out, "");
  }
}

// Row names follow the same rule as in the other table.
INSTANTIATE_TEST_SUITE_P(Table, SealcheckInput, ::testing::ValuesIn(input_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Runs the read-ahead over sizes at and just past the edges of its pieces, where a lost, repeated
// or swapped piece would change the hash and fail the check.
TEST_F(SealcheckProgram, PayloadSizesAroundThePiecesVerifyAlike) {
  // `ring` is the size of all the reader's pieces together.
  constexpr std::size_t piece = minisign::ReadAhead::kPieceBytes, ring = piece * minisign::ReadAhead::kPieces;
  constexpr std::size_t mib = 1024 * 1024;
  // Size 0 has no data piece at all; piece + 1 and ring + 1 leave one byte over. The last size is
  // 3158073 bytes, well away from a round number.
  for (std::size_t size : {std::size_t{0}, piece, piece + 1, ring, ring + 1, mib, mib + 1, 3 * mib + 12345}) {
    std::string payload(size, 'p');
    // One different byte in the middle, since in a payload of equal bytes two swapped pieces would
    // hash alike. An empty payload has no byte to mark.
    if (size) payload[size / 2] = 'q';
    write_text(dir_ / "sized.bin", payload);
    // Signed anew in each round, because the payload's content changes with its size.
    sign("sized.bin", "a", "sized.minisig", false);
    write_text(dir_ / "sized.b64", base64(file("sized.minisig")));
    const Ran ran = run_program(dir_, {SEALCHECK_PROGRAM, path("sized.bin"), path("sized.b64"), base64(file("a.pub"))});
    EXPECT_EQ(ran.status, 0) << size << ": " << ran.err;
    EXPECT_EQ(ran.out, "[seal-check] verified sized.bin against the embedded updater key\n");
  }
}

TEST_F(SealcheckProgram, LegacySignatureIsRefusedBeforeThePayloadIsRead) {
  // A folder as payload opens but fails on its first read: the refusal must come first.
  write_text(dir_ / "legacy.b64", base64(file("legacy.minisig")));
  const Ran ran = run_program(dir_, {SEALCHECK_PROGRAM, dir_.string(), path("legacy.b64"), base64(file("a.pub"))});
  EXPECT_EQ(ran.status, 1);
  // Had the payload been read first, the line would show the folder's error, IsADirectory with
  // code 21.
  EXPECT_EQ(ran.err, "Error: UnsupportedLegacyMode\n");
}

TEST_F(SealcheckProgram, PayloadPathThatIsNotUtf8IsOpenedAndNamedPayload) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The path must reach the open call
  // unchanged, while the success line falls back to "payload".
  const std::string odd = path("odd-\xff\xfe.bin");
  write_text(odd, file("payload.bin"));
  write_text(dir_ / "ok.b64", base64(file("prehashed.minisig")));
  const Ran ran = run_program(dir_, {SEALCHECK_PROGRAM, odd, path("ok.b64"), base64(file("a.pub"))});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "[seal-check] verified payload against the embedded updater key\n");
}

TEST(SealcheckText, DebugFormsQuoteAndEscape) {
  EXPECT_EQ(debug_form(std::string("a \"b\" \\ c\n\t\x01\x7f")), "\"a \\\"b\\\" \\\\ c\\n\\t\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_form(minisign::ErrorKind::UnexpectedKeyId), "UnexpectedKeyId");
  EXPECT_EQ(debug_form(minisign::FileError{"NotFound", "No such file or directory", 2}),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

// Covers a path with and without a folder, trailing slashes, and the two kinds of path whose last
// component is no usable name.
TEST(SealcheckText, PayloadNames) {
  EXPECT_EQ(payload_name("dir/pkg.bin"), "pkg.bin");
  EXPECT_EQ(payload_name("pkg.bin"), "pkg.bin");
  EXPECT_EQ(payload_name("/a/b/"), "b");
  EXPECT_EQ(payload_name("a/.."), "payload");
  EXPECT_EQ(payload_name("/"), "payload");
}

TEST(SealcheckText, Utf8FaultsNameTheSequenceAndIndex) {
  EXPECT_FALSE(utf8_fault("plain \u00e9 \U0001F600"));
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. Only 0xC3 is blamed, at index 2
  // after "ab".
  EXPECT_EQ(utf8_fault("ab\xc3(").value(), "invalid byte sequence 0xC3 at index 2");
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids; the fault is already
  // clear at the second byte, so the first alone is named.
  EXPECT_EQ(utf8_fault("ab\xed\xa0\x80").value(), "invalid byte sequence 0xED at index 2");
  // The first three bytes of a four-byte sequence, ended by the text itself, count as incomplete
  // and are all listed.
  EXPECT_EQ(utf8_fault("x\xf0\x9f\x98").value(), "incomplete byte sequence 0xF0 0x9F 0x98 at index 1");
  // Blanks between the letters stay; only the ends are trimmed.
  EXPECT_EQ(trim_unicode_space("\u2028 a b \u3000"), "a b");
  // The invalid byte stops the trimming from both sides and is kept.
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
}

}  // namespace
}  // namespace corvel::sealcheck
