// Test driver for the real corvel window: Ada signs in by e-mail with a password that the test
// types on the keyboard (Return sends the form), signs out in settings, signs in the same way
// again, and the test has the service revoke her session. Says "password" on standard output
// (test:say) each time the password field has the focus and "signed-in" once the second sign-in
// is in; reports what the sign-in form holds after each sign-out.
(async function () {
  const $ = (id) => document.getElementById(id);
  const invoke = (command, args) => window.__CORVEL__.core.invoke(command, args);
  const visible = driverVisibleViews;
  const until = (condition, what) => driverUntil(condition, what);
  const form = () => ({ email: $("email").value, password: $("password").value, submit: $("auth-submit").textContent, error: $("auth-error").textContent });
  const signIn = async () => {
    await until(() => visible()[0] === "view-auth", "the sign-in view");
    if (state.mode !== "login") $("auth-switch").click();
    $("email").value = "ada@example.com";
    $("password").focus();
    await invoke("test:say", { text: "password" });
    await until(() => visible()[0] === "view-chat" && state.capabilitiesReady, "the chat view");
  };

  const report = {};
  try {
    await signIn();
    $("open-settings").click();
    $("s-signout").click();
    await until(() => visible()[0] === "view-auth", "the sign-in view after the sign-out");
    report.afterSignOut = form();
    await signIn();
    await invoke("test:say", { text: "signed-in" });
    await until(() => visible()[0] === "view-auth", "the sign-in view after the revoke");
    report.afterRevoke = form();
  } catch (error) {
    report.failure = typeof error === "string" ? error : String(error && error.message);
  }
  await invoke("test:finish", { status: 0, report });
})();
