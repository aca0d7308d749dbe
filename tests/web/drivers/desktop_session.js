// Test driver for the real corvel window: a desktop-control session through the real bridge. The
// test answers the two folder pickers with keystrokes: the first is cancelled, in the second it
// chooses the project folder. Reports every answer and every status event the page received.
(async function () {
  const bridge = window.__CORVEL__;
  const call = async (name, args) => {
    try {
      return { ok: await bridge.core.invoke(name, args) };
    } catch (error) {
      return { error };
    }
  };
  const events = [];
  await bridge.event.listen("corvel://desktop-control-status", (event) => events.push(event.payload));
  const arrived = (match) => driverUntil(() => events.some(match));
  const report = {};
  report.cancelled = await call("desktop_control_start", {});
  report.started = await call("desktop_control_start", {});
  const id = report.started.ok && report.started.ok.sessionId;
  await arrived((status) => id && status.sessionId === id);
  report.stopped = await call("desktop_control_stop", {});
  await arrived((status) => status.phase === "stopped");
  report.events = events;
  await bridge.core.invoke("test:finish", { status: 0, report });
})();
