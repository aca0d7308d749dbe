// Offline support page of the desktop program: web and e-mail links open in the system's
// handler through the native command; links inside the program (/app.html) stay in the window.
"use strict";

(function () {
  const SHELL_BRIDGE = "__CORVEL__";

  function isExternalHref(raw) {
    return typeof raw === "string" && /^(https?|mailto):/i.test(raw);
  }

  function openExternal(url) {
    try {
      const bridge = globalThis[SHELL_BRIDGE];
      Promise.resolve(bridge.core.invoke("open_external_url", { url })).catch(() => {});
    } catch {
      // No bridge: nothing opens.
    }
  }

  document.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const raw = link.getAttribute("href");
    if (!isExternalHref(raw)) return;
    event.preventDefault();
    openExternal(raw);
  });
})();
