// Test driver for the real corvel window: puts a web link and a link that downloads on top of
// the page, clicks the download link itself, and says on standard output (test:say) when it is
// ready, what each context menu offered and which downloads the shell cancelled.
(async function () {
  const invoke = window.__CORVEL__.core.invoke;
  const say = (text) => invoke("test:say", { text });
  const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
  const place = (link, top) => {
    Object.assign(link.style, { position: "fixed", left: "0", top: `${top}px`, width: "320px", height: "60px",
      display: "block", zIndex: "2147483647", background: "#fff" });
    document.body.append(link);
  };
  while (!document.body) await pause();
  const web = document.createElement("a");
  web.href = "https://corvel.test/report.pdf";
  web.textContent = "report";
  place(web, 0);
  const download = document.createElement("a");
  download.href = "/app.js";
  download.download = "report.pdf";
  download.textContent = "download";
  place(download, 80);
  download.click();
  while ((await invoke("test:downloads", {})).length === 0) await pause();
  await say("downloads " + JSON.stringify(await invoke("test:downloads", {})));
  await say("ready");
  let shown = 0;
  for (;;) {
    const menus = await invoke("test:menu", {});
    for (; shown < menus.length; shown += 1) await say("menu " + JSON.stringify(menus[shown]));
    await pause();
  }
})();
