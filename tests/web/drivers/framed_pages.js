// Test driver for the real corvel window (test builds: CORVEL_TEST_DRIVER): puts both embedded
// pages into frames of the window's page, waits until the shell has refused both (test:refused)
// and reports what each frame holds and what the page's own bridge answers, through test:finish.
(async function () {
  const bridge = window.__CORVEL__.core;
  const pages = ["/app.html", "/desktop-support.html"];
  const frames = pages.map((src) => {
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.appendChild(frame);
    return frame;
  });
  const wanted = pages.map((src) => location.origin + src);
  let refused = [];
  while (!wanted.every((uri) => refused.includes(uri))) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    refused = await bridge.invoke("test:refused", {});
  }
  const report = { refused: wanted.filter((uri) => refused.includes(uri)), frames: [] };
  for (const frame of frames) {
    const inner = frame.contentWindow;
    let answer = "no bridge";
    if (inner.__CORVEL__) {
      try { answer = { ok: await inner.__CORVEL__.core.invoke("is_desktop", {}) }; } catch (error) { answer = { error }; }
    }
    report.frames.push({ href: inner.location.href, internals: typeof inner.__CORVEL_INTERNALS__, answer });
  }
  report.page = await bridge.invoke("is_desktop", {});
  await bridge.invoke("test:finish", { status: 0, report });
})();
