// Test driver for the real corvel window: on each of the first 16 pages it connects the MCP
// server "probe" (the first time), starts 200 calls of its slow tool and 1,800 quick calls,
// and reloads without waiting for any of them; the 17th page times one call of the slow tool and
// says so (test:say "fresh <ms> <answer>").
(async function () {
  const invoke = window.__CORVEL__.core.invoke;
  const page = await invoke("test:count", { name: "page" });
  if (page === 1) await invoke("mcp_connect", { name: "probe" });
  if (page <= 16) {
    for (let i = 0; i < 2000; i += 1) {
      invoke(i % 10 === 0 ? "mcp_call" : "is_desktop", { name: "probe__slow", args: {} }).catch(() => {});
    }
    await invoke("test:say", { text: `page ${page}` });
    location.reload();
    return;
  }
  const started = Date.now();
  let answer;
  try {
    answer = await invoke("mcp_call", { name: "probe__slow", args: {} });
  } catch (error) {
    answer = "error: " + String(error);
  }
  await invoke("test:say", { text: `fresh ${Date.now() - started} ${JSON.stringify(answer)}` });
})();
