// Test driver for the try-out (scripts/try.sh): signs in on the sign-in form, sends one message,
// waits until the streamed answer has ended, then reports what the window shows through
// test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (what, condition) => driverUntil(condition, what);
  const finish = (status, report) => window.__CORVEL__.core.invoke("test:finish", { status, report });
  try {
    await driverSignIn("newcomer@example.com", "any password 1");
    await until("the message box", () => visible()[0] === "view-chat" && !$("input").disabled);
    // The sign-in puts the focus into the message box once the chat view has started (waited for
    // as long as the driver's other waits; the report names where the focus is if it never comes).
    await driverUntil(() => document.activeElement === $("input"));
    const focused = document.activeElement.id;
    $("input").value = "What can I do here?";
    $("input").dispatchEvent(new Event("input", { bubbles: true }));
    $("send").click();
    await until("the streamed answer", () => document.querySelector(".msg.assistant .council-line"));
    const body = document.querySelector(".msg.assistant .msg-body");
    await finish(0, {
      focused,
      who: $("who").textContent,
      heading: body.querySelector("h2")?.textContent,
      lists: body.querySelectorAll("ol").length,
      items: [...body.querySelectorAll("ol > li")].map((li) => li.textContent),
      code: body.querySelector("pre code")?.textContent,
    });
  } catch (error) {
    await finish(1, { error: String(error), views: visible() });
  }
})();
