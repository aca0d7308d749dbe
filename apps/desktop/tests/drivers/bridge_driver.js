// Test driver: exercises the real bridge from the real page and reports through test:finish.
(async function () {
  var bridge = window.__CORVEL__;
  async function call(name, args) {
    try {
      return { ok: await bridge.core.invoke(name, args) };
    } catch (error) {
      return { error: error };
    }
  }
  var report = { href: location.href, title: document.title };
  report.isDesktop = await call('is_desktop', {});
  report.version = await call('app:version', {});
  report.unknown = await call('Is_Desktop', {});
  report.missingKey = await call('open_external_url', {});
  report.opener = await call('opener:open_url', { url: 'https://example.com/' });
  var deliver;
  var received = new Promise(function (resolve) { deliver = resolve; });
  // The listener is registered once listen's round trip to the shell has answered; only then
  // may the native side emit.
  await bridge.event.listen('corvel://update-progress', function (event) {
    deliver({ event: event.event, phase: event.payload.phase });
  });
  await call('test:emit', { event: 'corvel://update-progress', payload: { phase: 'started' } });
  report.event = await received;
  report.window = (await call('test:window', {})).ok;
  await call('test:finish', { status: 0, report: report });
})();
