// Signs in, then sends the questions that bench/shell/memory.mjs plans one after another, each once
// the answer before has finished, while the benchmark pushes live events; holds the window open at
// each point where the benchmark samples its memory (the API holds those requests).
/* global API, state */
(async function () {
  const $ = (id) => document.getElementById(id);
  const until = (condition, what) => driverUntil(condition, what, 50);
  const plan = await (await fetch(API + "/bench/plan", { cache: "no-store" })).json();
  await until(() => driverVisibleViews()[0] === "view-auth", "the sign-in view");
  $("auth-switch").click();
  $("email").value = "ada@example.com";
  $("password").value = "secret 1";
  $("auth-form").requestSubmit();
  await until(() => driverVisibleViews()[0] === "view-chat" && state.chatId === plan.chatId && !$("input").disabled, "the open chat");
  await fetch(API + "/bench/ready", { cache: "no-store" });
  for (let i = 1; i <= plan.answers; i++) {
    $("input").value = "Question " + i + ": what about this part of the plan?";
    $("input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => !state.sending && state.messages.some((m) => m.id === "a" + i && m.status === "complete"), "answer " + i).catch((error) => {
      // What the page showed instead: its service state, its error line and the last answer.
      const last = state.messages.filter((m) => m.role === "assistant").pop();
      throw new Error(error.message + "; engine " + JSON.stringify(state.engine) + ", error line " + JSON.stringify($("chat-error").textContent)
        + ", last answer " + JSON.stringify(last ? [last.id, last.status, last.content.length] : null));
    });
  }
  await until(() => state.messages.length === plan.messages, plan.messages + " messages");
  await fetch(API + "/bench/done", { cache: "no-store" });
  await window.__CORVEL__.core.invoke("test:finish", { status: 0, report: { messages: state.messages.length } });
})().catch((error) => window.__CORVEL__.core.invoke("test:finish", { status: 1, report: { error: String(error) } }));
