// Test driver for the real corvel window that the test closes while the page is busy: three
// thousand calls are in flight at all times and workers emit "tick" in batches to its listener.
// It says "ready" once its listener has received a thousand events and as many calls came back.
(async function () {
  const invoke = window.__CORVEL__.core.invoke;
  let received = 0;
  let answered = 0;
  await window.__CORVEL__.event.listen("tick", () => { received += 1; });
  const keepCalling = async () => {
    for (;;) {
      await invoke("test:count", { name: "call" }).catch(() => {});
      answered += 1;
    }
  };
  for (let n = 0; n < 3000; n += 1) keepCalling();
  setInterval(() => invoke("test:emit", { event: "tick", payload: { n: received }, count: 50 }).catch(() => {}), 20);
  await driverUntil(() => received >= 1000 && answered >= 1000, "a thousand events and answers");
  await invoke("test:say", { text: "ready" });
})();
