// Test driver for long answers in the real window: signs in to the chat the test serves (twelve
// messages, every other one a long answer), waits until the answers far above the view have been
// emptied, scrolls to the top and waits until the first answer is drawn again, then reports what
// it saw through test:finish.
(async function () {
  const $ = (id) => document.getElementById(id);
  const invoke = (cmd, args) => window.__CORVEL__.core.invoke(cmd, args);
  const until = (what, condition) => driverUntil(condition, what);
  const block = (index) => document.querySelector(`#thread .msg[data-index="${index}"]`);
  const parked = () => [...document.querySelectorAll("#thread .msg.parked")].map((shown) => Number(shown.dataset.index));
  try {
    await driverSignIn("ada@example.com");
    await until("the long chat at its end", () => state.messages.length === 12 && atBottom());
    await until("the first answer emptied", () => block(1) && block(1).classList.contains("parked"));
    const atEnd = { parked: parked(), height: $("thread").getBoundingClientRect().height };
    $("transcript").scrollTo({ top: 0, behavior: "instant" });
    await until("the first answer drawn again", () => !block(1).classList.contains("parked") && block(11).classList.contains("parked"));
    const fresh = document.createElement("template");
    fresh.innerHTML = renderMessage(state.messages[1], 1);
    await invoke("test:finish", {
      status: 0,
      report: {
        atEnd: atEnd.parked,
        atStart: parked(),
        heightKept: Math.abs($("thread").getBoundingClientRect().height - atEnd.height) <= 1,
        drawnAsFresh: block(1).isEqualNode(fresh.content.firstElementChild),
      },
    });
  } catch (error) {
    await invoke("test:finish", { status: 1, report: { error: String(error), parked: parked() } });
  }
})();
