// Ends corvel as soon as its page reaches DOMContentLoaded.
(function () {
  function done() { window.__CORVEL__.core.invoke('test:finish', { status: 0, report: {} }); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', done);
  else done();
})();
