// Test driver for the keyboard's focus in the real window: signs in, waits until the test has
// made the window narrow, opens the drawer and says "drawer <focusable count>" once the focus is
// inside. From then on it says "focus <element> inside|outside" for every element that takes the
// focus from the test's keys (inside: the drawer, then the dialog). Once Escape has closed the
// drawer and given the focus back, it opens the confirmation dialog and says "dialog <its last
// focusable element>"; after one more focus move it reports the trail through test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const invoke = (cmd, args) => window.__CORVEL__.core.invoke(cmd, args);
  const visible = driverVisibleViews;
  const until = (what, condition) => driverUntil(condition, what);
  const trail = [];
  let container = $("chat-sidebar");
  try {
    await driverSignIn("ada@example.com");
    // The start has ended (its last step starts the live stream), so that the drawer holds all
    // the start draws in it (the lists come after the health check that enables the composer)
    // before its focusable elements are counted.
    await until("the chat view", () => visible()[0] === "view-chat" && !$("input").disabled && !live.stopped);
    await until("a narrow window", () => window.matchMedia("(max-width: 820px)").matches);
    // Opened from its button, as a person does, so that Escape gives the focus back there.
    $("open-drawer").focus();
    $("open-drawer").click();
    await until("the open drawer", () => document.body.classList.contains("drawer") && document.activeElement === $("new-chat"));
    document.addEventListener("focusin", (event) => {
      const step = { id: event.target.id || event.target.className, inside: container.contains(event.target) };
      trail.push(step);
      invoke("test:say", { text: `focus ${step.id} ${step.inside ? "inside" : "outside"}` });
    });
    await invoke("test:say", { text: "drawer " + focusableIn($("chat-sidebar")).length });
    await until("Escape", () => !document.body.classList.contains("drawer") && document.activeElement === $("open-drawer"));
    const focused = document.activeElement.id;

    container = $("confirm-dialog");
    askUser({ title: "Rename chat", message: "", type: "text" });
    await until("the dialog's focus", () => document.activeElement === $("confirm-input"));
    const moves = trail.length;
    const last = focusableIn(container).at(-1).id;
    await invoke("test:say", { text: "dialog " + last });
    await until("Shift+Tab in the dialog", () => trail.length > moves);
    await invoke("test:finish", { status: 0, report: { trail, focused, last } });
  } catch (error) {
    await invoke("test:finish", { status: 1, report: { error: String(error), trail, views: visible() } });
  }
})();
