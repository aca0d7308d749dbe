// One-time approval: the order of the checks of lookup, approval and claim, the 45-second
// windows, one claim per approval, and the approval dialog's text.
#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "control/manager/actions.hpp"
#include "control/manager/running_action.hpp"
#include "control/rules/action_texts.hpp"
#include "control/rules/approval_text.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
namespace t = action_texts;
const auto& kCommand = t::kCommandTexts;
const auto& kVisual = t::kDesktopActionTexts;

// No clock and no manager take part: each call gets its session and its instant as arguments, so a
// test can pose as no session, as another session or as a later moment just by passing it.
class ApprovalTable : public testing::Test {
 protected:
  // A fixed instant instead of the present time keeps the window edges exact, for example 44999 ms
  // against 45 s.
  const Instant start = Instant{} + 1000h;
  // The two sessions differ only in their id; folder and lease end are equal. A refusal for
  // `other` can therefore only come from comparing ids.
  SessionRef session{"session-a", "/p", start + 600s};
  SessionRef other{"session-b", "/p", start + 600s};
  ActionTable table;
  int issued = 0;
  // Each call gives a new value: "token-1", then "token-2". Tests rely on this both to tell two
  // approvals apart and to see how often the table asked for a token.
  IdentifierSource tokens = [this]() -> tl::expected<std::string, std::string> {
    return "token-" + std::to_string(++issued);
  };

  PendingTerminalAction pending(Instant created, const std::string& session_id = "session-a") {
    PendingTerminalAction action;
    action.session_id = session_id;
    action.project_root = "/p";
    action.working_directory = "/p/src";
    action.program = "rg";
    action.argv = {"rg", "--no-config", "--no-follow", "--color=never", "--", "x", "."};
    action.timeout = 15000ms;
    action.created_at = created;
    return action;
  }
  // The one instant serves as the action's creation time and as the time of the call, so every
  // action enters the table with age zero.
  void add(const std::string& id, Instant created) {
    ASSERT_TRUE(table.add_pending_terminal(&session, id, pending(created), created));
  }
  // `at` is what ages are measured with; the 1'000 is a separate wall-clock time in milliseconds
  // that feeds the reported expiry. EXPECT is used because ASSERT cannot return from a function
  // that gives a value, hence the fallback string on failure.
  std::string approve(const std::string& id, Instant at) {
    auto confirmation = table.approve_terminal(&session, id, at, 1'000, tokens);
    EXPECT_TRUE(confirmation) << confirmation.error();
    return confirmation ? confirmation->confirmation_token : "";
  }
  // Takes the result of any table call. An unexpected success turns into a readable mismatch
  // instead of an access to an error that is not there.
  static std::string error_of(const auto& result) { return result ? std::string("(succeeded)") : result.error(); }
};

// The order shows in calls that break two rules at once: with no session and an unknown id, the
// answer is about the id. Another session's action gets the same sentence as one that is too old.
TEST_F(ApprovalTable, LookupChecksTheIdThenTheSessionThenTheAge) {
  add("a", start);
  EXPECT_EQ(error_of(table.lookup_pending_terminal(nullptr, "zzz", start)), kCommand.not_available);
  EXPECT_EQ(error_of(table.lookup_pending_terminal(nullptr, "a", start)), t::kSessionNotActive);
  EXPECT_EQ(error_of(table.lookup_pending_terminal(&other, "a", start)), kCommand.expired);
  // The window excludes its end: 44999 ms after creation still passes, exactly 45 s does not.
  EXPECT_TRUE(table.lookup_pending_terminal(&session, "a", start + 44999ms));
  EXPECT_EQ(error_of(table.lookup_pending_terminal(&session, "a", start + 45s)), kCommand.expired);
  EXPECT_EQ(table.pending_terminal_count(), 1u) << "a failed lookup changes nothing";
}

// Here the session comes first, the reverse of the lookup: the same pair of no session and unknown
// id is now answered with the session's sentence.
TEST_F(ApprovalTable, ApprovalChecksTheSessionThenTheIdThenTheAge) {
  add("a", start);
  EXPECT_EQ(error_of(table.approve_terminal(nullptr, "zzz", start, 0, tokens)), t::kSessionNotActive);
  EXPECT_EQ(error_of(table.approve_terminal(&session, "zzz", start, 0, tokens)), kCommand.not_available);
  EXPECT_EQ(error_of(table.approve_terminal(&other, "a", start, 0, tokens)), kCommand.expired);
  EXPECT_EQ(error_of(table.approve_terminal(&session, "a", start + 50s, 0, tokens)), kCommand.expired);
  EXPECT_TRUE(table.summary().awaiting_confirmation) << "a late approval leaves the action waiting";

  // The action is 44 s old, just inside its window, and the approval opens a new one of full
  // length: 1700000000000 + 45000 = 1700000045000. The value "token-1" also shows that the four
  // refused attempts drew no token.
  auto confirmation = table.approve_terminal(&session, "a", start + 44s, 1'700'000'000'000, tokens);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->to_json().dump(),
            R"({"actionId":"a","confirmationToken":"token-1","expiresAtMs":1700000045000})");
  // An approved action no longer waits for an answer, though it stays in the table until it is
  // claimed or purged.
  EXPECT_FALSE(table.summary().awaiting_confirmation);
}

// The source's error text is passed on unchanged, and the action is left unapproved, so the user
// can be asked again.
TEST_F(ApprovalTable, ARandomSourceFailureIsTheApprovalsAnswer) {
  add("a", start);
  IdentifierSource broken = []() -> tl::expected<std::string, std::string> {
    return tl::unexpected(std::string("Error: no entropy"));
  };
  EXPECT_EQ(error_of(table.approve_terminal(&session, "a", start, 0, broken)), "Error: no entropy");
  EXPECT_TRUE(table.summary().awaiting_confirmation);
}

// The claim takes the action out before it looks at the approval. That is why repeating the very
// same call changes the answer from "approve first" to "not available".
TEST_F(ApprovalTable, ClaimConsumesTheActionWhateverItsOutcome) {
  add("a", start);
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "a", "x", start)), kCommand.approve_first);
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "a", "x", start)), kCommand.not_available);

  add("b", start);
  std::string token = approve("b", start);
  // One wrong attempt costs the approval: the correct token on the next line finds no action any
  // more. This leaves no room for trying out tokens.
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "b", token + "0", start)), kCommand.invalid_token);
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "b", token, start)), kCommand.not_available);

  add("c", start);
  token = approve("c", start);
  auto approved = table.take_approved_terminal(&session, "c", token, start + 44s);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->action_id, "c");
  EXPECT_EQ(approved->session_id, "session-a");
  // The lease end is the one of the session passed to the claim; the helper that builds the
  // pending action sets none.
  EXPECT_EQ(approved->lease_expires_at, session.lease_expires_at);
  EXPECT_EQ(approved->working_directory, "/p/src");
  EXPECT_EQ(approved->timeout, 15000ms);
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "c", token, start + 44s)), kCommand.not_available)
      << "a token works once";
  EXPECT_EQ(table.pending_terminal_count(), 0u);
}

// Issued at 10 s, the token is dead at exactly 55 s, and the answer is the same as for a wrong
// token. The second one, issued at 60 s, still works at 104.999 s. It needs a fresh action because
// approval itself refuses one that is 45 s old.
TEST_F(ApprovalTable, ATokenLivesFortyFiveSecondsFromItsIssue) {
  add("a", start);
  std::string token = approve("a", start + 10s);
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "a", token, start + 55s)), kCommand.invalid_token);
  add("b", start + 60s);
  token = approve("b", start + 60s);
  EXPECT_TRUE(table.take_approved_terminal(&session, "b", token, start + 104999ms));
}

TEST_F(ApprovalTable, ASecondApprovalReplacesTheToken) {
  add("a", start);
  std::string first = approve("a", start);
  std::string second = approve("a", start + 1s);
  EXPECT_NE(first, second);
  // This failed claim has also used up "a", so a second action is needed to show that the latest
  // token does work.
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "a", first, start + 2s)), kCommand.invalid_token);
  add("b", start);
  approve("b", start);
  std::string latest = approve("b", start + 1s);
  EXPECT_TRUE(table.take_approved_terminal(&session, "b", latest, start + 2s));
}

// Each call again breaks several rules, and the sentence that comes back tells which check ran
// first. One running action blocks claims of both kinds, terminal and visual.
TEST_F(ApprovalTable, ClaimChecksRunningThenSessionThenLeaseBeforeRemoving) {
  add("a", start);
  std::string token = approve("a", start);
  table.add_pending_visual("v", PendingVisualAction{"session-a", {MouseMove{1, 2}}, start, std::nullopt, {}});
  auto running = std::make_shared<RunningTerminalAction>("r", nullptr);
  ASSERT_TRUE(table.start_running_terminal(&session, "session-a", running));

  EXPECT_EQ(error_of(table.take_approved_terminal(nullptr, "a", token, start)), t::kAnotherActionRunning);
  EXPECT_EQ(error_of(table.take_approved_visual(&session, "v", "t", start)), t::kAnotherActionRunning);
  table.finish_running_terminal(&session, "session-a", "r");

  EXPECT_EQ(error_of(table.take_approved_terminal(nullptr, "a", token, start)), t::kSessionNotActive);
  // At 600 s the token has long run out as well, yet the lease is what gets reported. The lease
  // end itself already counts as expired.
  EXPECT_EQ(error_of(table.take_approved_terminal(&session, "a", token, start + 600s)), t::kSessionExpired);
  EXPECT_EQ(table.pending_terminal_count(), 1u) << "refusals before the removal keep the approval";
  // The other session has a live lease and so gets past the early checks; that the action is not
  // its own is answered like a wrong token.
  EXPECT_EQ(error_of(table.take_approved_terminal(&other, "a", token, start)), kCommand.invalid_token);
}

// The eight are created one second apart. At 44 s the oldest, "a0", is 44 s old and nothing can
// go, so a ninth is refused. At 45 s "a0" reaches the limit and is dropped, and seven plus the new
// one make eight again.
TEST_F(ApprovalTable, AtMostEightWaitAndOldOnesArePurgedByTheNextPreparation) {
  for (int i = 0; i < 8; ++i) add("a" + std::to_string(i), start + std::chrono::seconds(i));
  // This token would last until 46 s, but the purge at 45 s goes by the creation time and removes
  // the action anyway.
  approve("a0", start + 1s);
  EXPECT_EQ(error_of(table.add_pending_terminal(&session, "n", pending(start + 44s), start + 44s)), t::kTooManyPending);
  EXPECT_TRUE(table.add_pending_terminal(&session, "n", pending(start + 45s), start + 45s));
  EXPECT_EQ(table.pending_terminal_count(), 8u);
  EXPECT_EQ(error_of(table.lookup_pending_terminal(&session, "a0", start + 45s)), kCommand.not_available)
      << "an approved entry is purged the same way";
}

// The action carries the id of the session it was prepared in, which must still be the current one
// when it is added. Otherwise an action could slip into a session that never asked for it.
TEST_F(ApprovalTable, PreparationOfAnEndedOrReplacedSessionIsRefused) {
  EXPECT_EQ(error_of(table.add_pending_terminal(nullptr, "a", pending(start), start)), t::kSessionEndedWhilePrepared);
  EXPECT_EQ(error_of(table.add_pending_terminal(&other, "a", pending(start), start)), t::kSessionEndedWhilePrepared);
}

TEST_F(ApprovalTable, RunningMarkersBelongToOneSessionAndOneAction) {
  auto running = std::make_shared<RunningTerminalAction>("r", nullptr);
  EXPECT_EQ(error_of(table.start_running_terminal(nullptr, "session-a", running)), t::kSessionEndedBeforeStart);
  EXPECT_EQ(error_of(table.start_running_terminal(&other, "session-a", running)), t::kSessionEndedBeforeStart);
  ASSERT_TRUE(table.start_running_terminal(&session, "session-a", running));
  EXPECT_EQ(error_of(table.start_running_terminal(&session, "session-a", running)), t::kAnotherActionRunning);
  // A finish counts only when both the session and the action match. A late finish from an ended
  // session or an earlier action thus cannot clear the marker of what runs now.
  table.finish_running_terminal(&session, "session-a", "other-action");
  table.finish_running_terminal(&other, "session-a", "r");
  EXPECT_EQ(table.summary().active_action_id, "r");
  table.finish_running_terminal(&session, "session-a", "r");
  EXPECT_FALSE(table.summary().running);
}

// "a" is approved and "v" is not: both count as pending, and one unapproved action is enough for
// the table to report that it awaits confirmation.
TEST_F(ApprovalTable, SummaryAndSessionEnd) {
  add("a", start);
  approve("a", start);
  table.add_pending_visual("v", PendingVisualAction{"session-a", {MouseMove{1, 2}}, start, std::nullopt, {}});
  auto summary = table.summary();
  EXPECT_EQ(summary.pending_count, 2u);
  EXPECT_TRUE(summary.awaiting_confirmation);
  EXPECT_FALSE(summary.active_action_id);

  auto confirmation = table.approve_visual(&session, "v", start, 0, tokens);
  ASSERT_TRUE(confirmation);
  // A terminal claim leaves the marker to a separate start_running_terminal call; a visual claim
  // has no such second step.
  auto visual = table.take_approved_visual(&session, "v", confirmation->confirmation_token, start);
  ASSERT_TRUE(visual) << visual.error();
  EXPECT_EQ(table.summary().active_action_id, "v") << "the visual claim sets its marker at once";

  // Ending the session empties the table and hands the running action to the caller, who stops it
  // in a separate step. The flag is set on the object shared with the claimant, so the run can see
  // it.
  auto ended = table.end_session();
  EXPECT_EQ(ended.visual, visual->running);
  EXPECT_EQ(table.summary().pending_count, 0u);
  EXPECT_FALSE(table.summary().running);
  ended.stop();
  EXPECT_TRUE(visual->running->stop.load());
}

TEST_F(ApprovalTable, VisualTwinsUseTheDesktopActionSentences) {
  EXPECT_EQ(error_of(table.lookup_pending_visual(&session, "v", start)), kVisual.not_available);
  table.add_pending_visual("v", PendingVisualAction{"session-a", {MouseMove{1, 2}}, start, std::nullopt, {}});
  EXPECT_EQ(error_of(table.lookup_pending_visual(&session, "v", start + 45s)), kVisual.expired);
  EXPECT_EQ(error_of(table.approve_visual(&session, "v", start + 45s, 0, tokens)), kVisual.expired);
  // The unapproved claim removes "v", so the wrong-token case below needs an action of its own.
  EXPECT_EQ(error_of(table.take_approved_visual(&session, "v", "t", start)), kVisual.approve_first);
  table.add_pending_visual("w", PendingVisualAction{"session-a", {MouseMove{1, 2}}, start, std::nullopt, {}});
  ASSERT_TRUE(table.approve_visual(&session, "w", start, 0, tokens));
  EXPECT_EQ(error_of(table.take_approved_visual(&session, "w", "wrong", start)), kVisual.invalid_token);
  // Since a visual claim sets the marker itself, a refused one must not leave it behind, or it
  // would block every later claim.
  EXPECT_FALSE(table.summary().running);
}

TEST(Tokens, CompareLengthThenEveryByte) {
  EXPECT_TRUE(tokens_match("abcd", "abcd"));
  EXPECT_FALSE(tokens_match("abc", "abcd"));
  EXPECT_FALSE(tokens_match("abcd", "abce"));
  EXPECT_FALSE(tokens_match("", "a"));
  EXPECT_EQ(approval_deadline_ms(0), 45000u);
  // The sum stops at the largest value. Plain addition would wrap around to 44998, a deadline far
  // in the past.
  EXPECT_EQ(approval_deadline_ms(std::numeric_limits<std::uint64_t>::max() - 1),
            std::numeric_limits<std::uint64_t>::max());
}

struct QuoteCase {
  std::string argument;
  std::string shown;
};

class QuoteForDisplay : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteForDisplay, ShowsPlainArgumentsUnchangedAndQuotesTheRest) {
  EXPECT_EQ(quote_for_display(GetParam().argument), GetParam().shown);
}

// Letters, digits and the signs - _ . / : = @ need no quotes; a space, a backslash, a quote, a
// star or a non-ASCII letter does. Within the quotes only the double quote gets a backslash, while
// a backslash stays single.
INSTANTIATE_TEST_SUITE_P(Arguments, QuoteForDisplay,
                         testing::Values(QuoteCase{"rg", "rg"}, QuoteCase{"-n", "-n"},
                                         QuoteCase{"src/main.rs", "src/main.rs"},
                                         QuoteCase{"--max-count=5", "--max-count=5"},
                                         QuoteCase{"user@host:x_y.z", "user@host:x_y.z"},
                                         QuoteCase{"foo bar", "\"foo bar\""}, QuoteCase{"C:\\x", "\"C:\\x\""},
                                         QuoteCase{"a\"b", "\"a\\\"b\""}, QuoteCase{"*.rs", "\"*.rs\""},
                                         QuoteCase{"\u00E9", "\"\u00E9\""}, QuoteCase{"", ""}));

TEST(TerminalConfirmationText, ListsProjectFolderAndTheExactCommand) {
  PendingTerminalAction action;
  action.project_root = "/home/u/project";
  action.working_directory = "/home/u/project/src";
  action.argv = {"rg", "-n", "foo bar", "C:\\x"};
  // The whole text is compared, so a change to any sentence of the dialog has to be made here too.
  EXPECT_EQ(terminal_confirmation_text(action),
            "Corvel will run this exact read-only inspection one time.\n"
            "\n"
            "Project: /home/u/project\n"
            "Folder: /home/u/project/src\n"
            "\n"
            "Command:\n"
            "rg -n \"foo bar\" \"C:\\x\"\n"
            "\n"
            "Shells, interpreters, wrappers, build scripts, package managers, project executables, and interactive "
            "input are blocked. Runtime and captured output are limited. This is not an operating-system filesystem "
            "sandbox.");
}

// U+202E makes the text after it run right to left, so this folder name would appear to end in
// "exe.txt". The user would then approve a path other than the one read.
TEST(TerminalConfirmationText, ShowsForbiddenCharactersOfPathsVisibly) {
  PendingTerminalAction action;
  action.project_root = "/home/u/evil\u202Etxt.exe";
  // The second path adds an escape character and the byte 0xff, which cannot occur in UTF-8. The
  // first is written as its code point padded to four digits, the second becomes U+FFFD.
  action.working_directory = std::string("/home/u/evil\u202Etxt.exe/a\x1b[2Jb\xff");
  action.argv = {"pwd"};
  std::string text = terminal_confirmation_text(action);
  EXPECT_NE(text.find("Project: /home/u/evil\\u{202E}txt.exe\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Folder: /home/u/evil\\u{202E}txt.exe/a\\u{001B}[2Jb\uFFFD\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202E"), std::string::npos);
}

}  // namespace
}  // namespace corvel::control
