// Test driver for the real corvel window whose renderer the test ends: at each start of a page it
// waits for boot to settle and says "boot <n> <path> <views>" (test:say); on the first it signs in
// with e-mail first. On the support page it first says where the centre of its "Try Corvel again"
// is ("button <x> <y>", for the test's click); on the second support page after the app came back
// (the eighth page) a minute passes on the window's clock first.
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
  if (location.pathname === "/desktop-support.html") {
    if (boot === 8) await invoke("test:clock", { advanceMs: 61000 });
    const again = [...document.querySelectorAll("a.button")].find((a) => a.textContent.includes("Try Corvel again"));
    const box = again.getBoundingClientRect();
    await invoke("test:say", { text: `button ${Math.round(box.left + box.width / 2)} ${Math.round(box.top + box.height / 2)}` });
  }
  await invoke("test:say", { text: `boot ${boot} ${location.pathname} ${visible().join(",")}` });
})();
