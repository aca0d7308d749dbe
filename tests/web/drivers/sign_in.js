// Test driver for the real corvel window: signs in with e-mail on the sign-in form, waits for the
// chat view, then reports what the page shows through test:finish.
(async function () {
  const visible = driverVisibleViews;
  const until = (condition) => driverUntil(condition);
  await until(() => visible()[0] === "view-auth");
  document.getElementById("auth-switch").click();
  document.getElementById("email").value = "ada@example.com";
  document.getElementById("password").value = "secret 1";
  document.getElementById("auth-form").requestSubmit();
  await until(() => visible()[0] === "view-chat");
  await window.__CORVEL__.core.invoke("test:finish", { status: 0, report: { views: visible() } });
})();
