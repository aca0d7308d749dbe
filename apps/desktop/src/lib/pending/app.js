// Placeholder page script: shows that the page reaches the native side through the bridge.
(function () {
  var status = document.getElementById('status');
  if (!window.__CORVEL_INTERNALS__) {
    status.textContent = 'Not running in the desktop program.';
    return;
  }
  Promise.all([
    window.__CORVEL__.core.invoke('is_desktop', {}),
    window.__CORVEL__.app.getVersion()
  ]).then(function (answers) {
    status.textContent = 'Desktop bridge ready: is_desktop ' + answers[0] + ', version ' + answers[1] + '.';
  }, function (error) {
    status.textContent = 'Bridge error: ' + String(error);
  });
})();
