// Keeps corvel open with its page loaded, for the memory figures (the benchmark ends it); ends it
// by itself after two minutes should the benchmark not.
(function () {
  setTimeout(function () { window.__CORVEL__.core.invoke('test:finish', { status: 0, report: {} }); }, 120000);
})();
