// Test driver for the real corvel window: Ada signs in, switches on "Use this computer" (the test
// chooses the project in the folder picker) and sends a message whose answer starts a desktop run.
// The test leaves the run's approval dialog open and revokes Ada's session through the live
// stream. Once the sign-in view is back, Bea signs in (the test holds her sign-in until it has
// looked at the desktop). Reports the desktop-control status after the revoke and for Bea.
(async function () {
  const $ = (id) => document.getElementById(id);
  const bridge = window.__CORVEL__;
  const visible = driverVisibleViews;
  const until = (condition, what) => driverUntil(condition, what);
  const signIn = async (email) => {
    await until(() => visible()[0] === "view-auth", "the sign-in view");
    if (state.mode !== "login") $("auth-switch").click();
    $("email").value = email;
    $("password").value = "secret 1";
    $("auth-form").requestSubmit();
    await until(() => visible()[0] === "view-chat" && state.capabilitiesReady, "the chat view");
  };

  const report = {};
  try {
    await signIn("ada@example.com");
    $("plus").click();
    await until(() => !$("plus-menu").classList.contains("hidden"), "the tools menu");
    $("plus-menu").querySelector('.plus-row[data-key="desktopControl"]').click();
    await until(() => tools.desktopControl, "the desktop tool");
    $("input").value = "Where is the needle?";
    $("send").click();

    // The test revokes the session while the approval dialog is open. (The run's own state is
    // not waited on: it lasts only until the revoke, which may come before a poll sees it.)
    await until(() => visible()[0] === "view-auth", "the sign-in view after the revoke");
    report.afterRevoke = await bridge.core.invoke("desktop_control_status");
    await signIn("bea@example.com");
    report.forBea = await bridge.core.invoke("desktop_control_status");
    report.desktopTool = tools.desktopControl;
  } catch (error) {
    report.failure = typeof error === "string" ? error : String(error && error.message);
  }
  await bridge.core.invoke("test:finish", { status: 0, report });
})();
