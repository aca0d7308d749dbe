// Test driver for the real corvel window: user A starts desktop work, a revoking live event signs
// A out, user B signs in on the same window. The fake API names the journey (GET /journey):
//   "run":   A's desktop run waits on its native approval at the sign-out (the test answers the
//            real dialog after B has signed in);
//   "start": A's folder picker is open at the sign-out (the test chooses the folder after B has
//            signed in).
// Then B sends one message. Reports what the page shows and which native commands the page called
// after the sign-out, through test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (condition, what) => driverUntil(condition, what);
  // The page's native commands, as it calls them (the bridge itself is frozen; the page calls
  // through its global nativeInvoke). The driver's own calls go to the bridge directly.
  const bridge = window.__CORVEL__;
  const invoke = (command, args) => bridge.core.invoke(command, args);
  const commands = [];
  const pageInvoke = window.nativeInvoke;
  window.nativeInvoke = (command, args) => {
    commands.push(command);
    return pageInvoke(command, args);
  };
  const events = [];
  await bridge.event.listen("corvel://desktop-control-status", (event) => events.push(event.payload));
  // The test's go-ahead: GET /journey/next answers 200 once the test has done its part.
  const goAhead = async () => (await fetch(API + "/journey/next")).status === 200;

  async function signIn(email) {
    await until(() => visible()[0] === "view-auth", "the sign-in view");
    if ($("auth-submit").textContent !== "Sign in") $("auth-switch").click();
    $("email").value = email;
    $("password").value = "secret 1";
    $("auth-form").requestSubmit();
    await until(() => visible()[0] === "view-chat" && state.capabilitiesReady && !$("input").disabled, "the chat view of " + email);
  }

  function desktopTool() {
    $("plus").click();
    $("plus-menu").querySelector('.plus-row[data-key="desktopControl"]').click();
  }

  const report = {};
  try {
    const journey = await (await fetch(API + "/journey")).json();
    await signIn("ada@example.com");
    desktopTool();
    if (journey.flow === "run") {
      await until(() => tools.desktopControl, "A's desktop tool");
      $("input").value = "Where is the secret?";
      $("send").click();
    }
    // The test signs A out with a live event while the approval dialog or the picker is open.
    await until(() => visible()[0] === "view-auth", "the sign-out");
    report.atSignOut = commands.length;
    await signIn("bea@example.com");
    report.afterSignIn = { sending: state.sending, sendLabel: $("send").getAttribute("aria-label"), tool: tools.desktopControl };
    await until(goAhead, "the test's go-ahead");
    // What A's late approval or late start could set off has begun by the time a later native
    // call has answered (the late answer reached the page before it).
    if (journey.flow === "start") await until(() => events.some((e) => e.active === true) && events.at(-1).active === false, "the late session's end");
    await invoke("desktop_control_status", {});
    await new Promise((resolve) => setTimeout(resolve, 0));
    $("input").value = "Hello";
    $("send").click();
    // B's first send opens B's chat first; on a busy machine the whole send can start and end
    // between two looks, so it has begun once B's message is in the thread.
    await until(() => state.sending || state.messages.some((m) => m.role === "user" && m.content === "Hello"), "B's send");
    await until(() => !state.sending, "the end of B's send");
    report.b = {
      error: $("chat-error").textContent,
      messages: state.messages.map((m) => m.content),
      tool: tools.desktopControl,
      chip: !$("desktop-control-chip").classList.contains("hidden"),
      sessionActive: desktopSessionActive(),
      panel: $("s-desktop-status").textContent,
      page: document.body.textContent,
    };
    report.status = await invoke("desktop_control_status", {});
  } catch (error) {
    report.failure = typeof error === "string" ? error : String(error && error.message);
  }
  report.commandsBeforeSignOut = commands.slice(0, report.atSignOut ?? commands.length);
  report.commandsAfterSignOut = commands.slice(report.atSignOut ?? commands.length);
  report.events = events;
  await invoke("test:finish", { status: 0, report });
})();
