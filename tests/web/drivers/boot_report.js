// Test driver for the real corvel window (test builds: CORVEL_TEST_DRIVER): waits until boot has
// left the loading view, then reports what the page shows through test:finish.
(async function () {
  const visible = driverVisibleViews;
  await driverUntil(() => {
    const views = visible();
    return views.length === 1 && views[0] !== "view-loading";
  });
  const report = {
    href: location.href,
    desktopApp: document.documentElement.classList.contains("desktop-app"),
    views: visible(),
    detail: document.getElementById("local-engine-detail").textContent,
    support: document.getElementById("local-engine-support").getAttribute("href"),
  };
  await window.__CORVEL__.core.invoke("test:finish", { status: 0, report });
})();
