// 1000 sequential invokes of is_desktop through the real bridge; reports microseconds per call.
(async function () {
  var invoke = window.__CORVEL__.core.invoke;
  for (var i = 0; i < 50; i++) await invoke('is_desktop', {});
  var t0 = performance.now();
  for (var j = 0; j < 1000; j++) await invoke('is_desktop', {});
  var us = (performance.now() - t0) * 1000 / 1000;
  await invoke('test:finish', { status: 0, report: { usPerCall: us } });
})();
