// Test driver for the try-out's browser sign-in (scripts/try.sh): presses the Apple button on
// the sign-in view, waits while the window asks for approval in the browser and then for the
// chat view that the approval from the terminal opens, and reports both through test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (what, condition) => driverUntil(condition, what);
  const finish = (status, report) => window.__CORVEL__.core.invoke("test:finish", { status, report });
  try {
    await until("the Apple button", () => visible()[0] === "view-auth" && !$("apple-btn").disabled);
    $("apple-btn").click();
    const waiting = await until("the approval step", () => $("auth-error").textContent.startsWith("Approve") && $("auth-error").textContent);
    await until("the chat view", () => visible()[0] === "view-chat" && $("who").textContent !== "");
    await finish(0, { waiting, who: $("who").textContent, views: visible() });
  } catch (error) {
    await finish(1, { error: String(error), views: visible(), line: $("auth-error").textContent });
  }
})();
