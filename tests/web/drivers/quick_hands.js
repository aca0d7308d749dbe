// Test driver for the real corvel window: quick hands on the chat list and the stop button.
//   1. signed in, a click on the newest chat while the start's own opening of it still loads;
//   2. a double click on the row of the second chat, whose page is slow;
//   3. a question stopped once the service has answered it (200, its stream open) and before the
//      service named the question; the service's copy of the chat, read after the stop, holds it.
// After each, reports the chat on screen, the chat error line, the messages (id, text, status),
// the "Not sent." marks and the composer, through test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const until = (condition, what) => driverUntil(condition, what);
  const bridge = window.__CORVEL__;
  const rows = () => [...document.querySelectorAll("#chat-list .chat-item")];
  const row = (title) => rows().find((b) => b.textContent.includes(title));
  const loaded = (id) => state.chatId === id && state.history.chatId === id && $("transcript").getAttribute("aria-busy") === "false"
    && !document.querySelector("#thread .loading-row");
  const seen = () => ({
    chatId: state.chatId,
    error: $("chat-error").textContent,
    messages: state.messages.map((m) => [m.id, m.content, m.status || ""].join(":")),
    unsent: document.querySelectorAll("#thread .msg-unsent").length,
    composer: $("input").value,
  });
  const report = {};
  try {
    await until(() => driverVisibleViews()[0] === "view-auth", "the sign-in view");
    if ($("auth-submit").textContent !== "Sign in") $("auth-switch").click();
    $("email").value = "ada@example.com";
    $("password").value = "secret 1";
    $("auth-form").requestSubmit();
    await until(() => driverVisibleViews()[0] === "view-chat" && row("Plans") && state.chatId === "c1", "the start's opening of Plans");
    row("Plans").click();
    await until(() => loaded("c1") && $("thread").textContent.includes("Plan A"), "Plans");
    // The start's own opening lands after the click's.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    report.startClick = seen();

    row("Notes").click();
    row("Notes").click();
    await until(() => loaded("c2") && $("thread").textContent.includes("Noted"), "Notes");
    report.doubleClick = seen();

    row("Plans").click();
    await until(() => loaded("c1") && $("thread").textContent.includes("Plan A"), "Plans again");
    $("input").value = "Q";
    $("send").click();
    await until(() => state.sending && activeAnswer.send && activeAnswer.send.accepted, "the service's answer to the question");
    $("send").click();
    await until(() => !state.sending, "the stop");
    await until(() => state.messages.some((m) => m.id === "m1"), "the re-read after the stop");
    report.stop = seen();
  } catch (error) {
    report.failure = typeof error === "string" ? error : String(error && error.message);
  }
  await bridge.core.invoke("test:finish", { status: 0, report });
})();
