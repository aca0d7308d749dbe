// Test driver for the real corvel window: starts the browser sign-in with the Apple button, then
// waits for the chat view the approved device reaches and its announcement, and reports what the page shows through
// test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (condition) => driverUntil(condition);
  const report = {};
  report.ready = await until(() => visible()[0] === "view-auth" && $("apple-btn") && !$("apple-btn").disabled);
  if (report.ready) {
    $("apple-btn").click();
    report.waiting = await until(() => $("auth-error").textContent !== "") ? $("auth-error").textContent : null;
    // The sign-in is announced once the chat view has loaded.
    await until(() => visible()[0] === "view-chat" && $("chat-announcer") && $("chat-announcer").textContent !== "");
  }
  report.views = visible();
  report.status = $("auth-error").textContent;
  const announcer = $("chat-announcer");
  report.announced = announcer ? announcer.textContent : null;
  await window.__CORVEL__.core.invoke("test:finish", { status: 0, report });
})();
