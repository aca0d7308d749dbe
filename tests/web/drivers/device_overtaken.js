// Test driver for the real corvel window: starts the browser sign-in with the Apple button, waits
// until the test says that the approval's poll is on its way, signs in by e-mail meanwhile, then
// waits for the chat that the test announces on the live stream once the approval has landed, and
// reports whom the window shows and which session it keeps.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (condition) => driverUntil(condition);
  const report = {};
  report.ready = await until(() => visible()[0] === "view-auth" && $("apple-btn") && !$("apple-btn").disabled);
  if (report.ready) {
    $("apple-btn").click();
    report.waiting = await until(() => $("auth-error").textContent.startsWith("Approve")) ? $("auth-error").textContent : null;
    // Answered by the test once the window's token poll has reached the service.
    await fetch(API + "/test/poll-sent", { cache: "no-store" }).catch(() => {});
    if ($("auth-submit").textContent !== "Sign in") $("auth-switch").click();
    $("email").value = "erin@example.com";
    $("password").value = "secret 1";
    $("auth-form").requestSubmit();
    report.signedIn = await until(() => visible()[0] === "view-chat" && $("who").textContent === "Erin");
    report.announced = await until(() => $("chat-list").textContent.includes("Erin private"));
  }
  report.views = visible();
  report.who = $("who").textContent;
  report.access = state.access;
  report.stored = localStorage.getItem(STORE);
  report.deviceFlow = desktopDeviceSignIn.active;
  report.status = $("auth-error").textContent;
  await window.__CORVEL__.core.invoke("test:finish", { status: 0, report });
})();
