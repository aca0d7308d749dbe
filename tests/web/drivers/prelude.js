// Put before every driver by the page harness (startWindow in tests/web/lib/real-window.mjs),
// after a line that sets driverWaitLimitMs to the harness's wait limit: what the drivers share.
/* global driverWaitLimitMs */

// The page's top-level views that are shown.
function driverVisibleViews() {
  return [...document.querySelectorAll("#app > section")].filter((s) => !s.classList.contains("hidden")).map((s) => s.id);
}

// Polls `condition` (which may answer a promise) until it holds, and gives its value. At the
// harness's wait limit it throws, naming `what`; without `what` it gives the last value instead,
// for a driver that reports what it found.
async function driverUntil(condition, what, pollMs = 20) {
  const deadline = Date.now() + driverWaitLimitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) {
      if (what === undefined) return value;
      throw new Error("timed out waiting for " + what);
    }
    await new Promise((resolve) => setTimeout(resolve, pollMs));
  }
}

// Waits for the sign-in view and signs in by e-mail, from the sign-in form (switched to from the
// sign-up form where the page shows that one).
async function driverSignIn(email, password = "secret 1") {
  await driverUntil(() => driverVisibleViews()[0] === "view-auth", "the sign-in view");
  if (state.mode !== "login") document.getElementById("auth-switch").click();
  document.getElementById("email").value = email;
  document.getElementById("password").value = password;
  document.getElementById("auth-form").requestSubmit();
}
