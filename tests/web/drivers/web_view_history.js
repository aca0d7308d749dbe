// Test driver for the real corvel window: from the start page it goes to the support page; there
// it listens for "status", goes back in the history, waits until the shell has refused that, and
// has an event emitted. Reports where it is, what was refused and what its listener received.
(async function () {
  const invoke = window.__CORVEL__.core.invoke;
  const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
  if (location.pathname !== "/desktop-support.html") {
    // After boot has settled: a navigation started while the page still boots may be replaced.
    while (!(driverVisibleViews().length === 1 && driverVisibleViews()[0] !== "view-loading")) await pause();
    location.href = "/desktop-support.html";
    return;
  }
  const received = [];
  await window.__CORVEL__.event.listen("status", (event) => received.push(event.payload));
  history.back();
  while (!(await invoke("test:refused", {})).includes("corvel://localhost/app.html")) await pause();
  await invoke("test:emit", { event: "status", payload: { active: false } });
  await driverUntil(() => received.length > 0);
  await invoke("test:finish", { status: 0, report: { href: location.href, refused: await invoke("test:refused", {}), received } });
})();
