// Test driver for the real corvel window: signs in with e-mail, switches on "Use this computer"
// in the tools menu (the test chooses the project in the folder picker), sends two messages whose
// answers start desktop runs (the test answers each approval dialog), and reports what the page
// shows after each through test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (condition, what) => driverUntil(condition, what);

  // Switching the tool on starts the session (the test chooses the folder in the picker).
  async function desktopToolOn() {
    $("plus").click();
    await until(() => !$("plus-menu").classList.contains("hidden"), "the tools menu");
    $("plus-menu").querySelector('.plus-row[data-key="desktopControl"]').click();
    await until(() => tools.desktopControl, "the desktop tool");
  }

  async function ask(text) {
    $("input").value = text;
    $("send").click();
    await until(() => state.sending, "the send");
    await until(() => !state.sending, "the end of the send");
    const answer = state.messages.filter((message) => message.role === "assistant").pop();
    return { error: $("chat-error").textContent, answer: JSON.parse(JSON.stringify(answer)) };
  }

  const report = {};
  try {
    await until(() => visible()[0] === "view-auth", "the sign-in view");
    $("auth-switch").click();
    $("email").value = "ada@example.com";
    $("password").value = "secret 1";
    $("auth-form").requestSubmit();
    await until(() => visible()[0] === "view-chat" && state.capabilitiesReady, "the chat view");
    await desktopToolOn();
    report.approved = await ask("Where is the needle?");
    await desktopToolOn();
    report.refused = await ask("Look again.");
    report.sessionActive = desktopSessionActive();
  } catch (error) {
    report.failure = typeof error === "string" ? error : String(error && error.message);
  }
  await window.__CORVEL__.core.invoke("test:finish", { status: 0, report });
})();
