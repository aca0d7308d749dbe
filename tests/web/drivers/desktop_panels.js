// Test driver for the real corvel window: waits until both desktop panels have started up with
// the real native commands, sends an update-progress event through the shell, and reports what
// the update card and the desktop access page show.
(async function () {
  const until = (condition) => driverUntil(condition);
  const $ = (id) => document.getElementById(id);
  await until(() => desktopUpdates.unlisten !== null && desktopControl.unlisten !== null && $("s-desktop-permissions").children.length > 0);
  const invoke = window.__CORVEL__.core.invoke;
  await invoke("test:emit", { event: "corvel://update-progress", payload: { phase: "downloading", downloaded: 1048576, total: 4194304, version: "9.9.9" } });
  await until(() => $("s-update-progress-label").textContent !== "");
  const report = {
    section: !$("s-update-section").classList.contains("hidden"),
    version: $("s-update-version").textContent,
    automatic: desktopUpdates.automatic,
    progress: [$("s-update-progress-label").textContent, $("s-update-progress").getAttribute("aria-valuenow"), getComputedStyle($("s-update-progress-bar")).width !== "0px"],
    tab: !$("s-tab-desktop").classList.contains("hidden"),
    card: [...$("s-desktop-status").querySelectorAll(".desktop-status-head, .desktop-status-meta")].map((el) => el.textContent),
    rows: [...$("s-desktop-permissions").querySelectorAll(".permission-entry")].map((row) =>
      [row.querySelector(".permission-name").textContent, row.classList.contains("available")]),
    error: $("s-desktop-error").textContent,
  };
  await invoke("test:finish", { status: 0, report });
})();
