// Test driver for the real corvel window whose renderer the test ends: at each start of a page it
// waits for boot to settle and says "boot <n> <path> <views>" (test:say); on the first it signs in
// with e-mail first.
(async function () {
  const invoke = window.__CORVEL__.core.invoke;
  const visible = driverVisibleViews;
  const until = (condition) => driverUntil(condition);
  const boot = await invoke("test:count", { name: "boot" });
  if (location.pathname === "/app.html") {
    await until(() => visible().length === 1 && visible()[0] !== "view-loading");
    if (boot === 1) {
      document.getElementById("auth-switch").click();
      document.getElementById("email").value = "ada@example.com";
      document.getElementById("password").value = "secret 1";
      document.getElementById("auth-form").requestSubmit();
      await until(() => visible()[0] === "view-chat");
    }
  }
  await invoke("test:say", { text: `boot ${boot} ${location.pathname} ${visible().join(",")}` });
})();
