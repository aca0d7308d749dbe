// Test driver for the real corvel window: posts an over-deep command message as raw text to the
// bridge's message handler (as any script of the page can; JSON.stringify alone stops far
// shallower), a well-formed message followed by a NUL or other text, then a call whose strings are
// cut inside an emoji, and reports the shell's answers.
(async function () {
  const handler = window.webkit.messageHandlers.corvel;
  const invoke = window.__CORVEL__.core.invoke;
  const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
  const levels = 1000000;
  const deep = `{"cmd":"mcp_call","origin":${JSON.stringify(String(window.origin))},` +
    `"args":{"name":"s__echo","args":${"[".repeat(levels)}${"]".repeat(levels)}}}`;
  const report = {
    deep: JSON.parse(await handler.postMessage(deep)),
    // A message is read whole, by its length: nothing may follow it, a NUL included.
    tails: await Promise.all(["\u0000{\"not json", "\u0000", " {}"].map(async (tail) =>
      JSON.parse(await handler.postMessage(`{"cmd":"is_desktop","origin":${JSON.stringify(String(window.origin))}}${tail}`)))),
    cut: await settle(invoke("mcp_call", { name: "\ud83d__echo", args: { text: "cut \ud83d" } })),
    after: await settle(invoke("is_desktop")),
  };
  await invoke("test:finish", { status: 0, report });
})();
