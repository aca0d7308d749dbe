// The link opener's click script, put into every page after the bridge. It listens on the
// window, so it runs after the page's own click handler on the document, and acts only for a
// click the page left alone: the primary button without Meta or Alt, on a link that targets
// "_blank" or is clicked with Ctrl or Shift, whose protocol is http:, https:, mailto: or tel:.
// It hands such a link to the opener's own command, which this program's allow-list does not
// grant: the shell refuses the call and nothing opens. Links that open are the page's own
// open_external_url calls.
(function () {
  'use strict';
  var bridge = window.__CORVEL_INTERNALS__;
  if (!bridge) return;
  var PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    if (event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    var link = node && node.closest ? node.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (PROTOCOLS.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    bridge.invoke('opener:open_url', { url: url.href }).catch(function () {});
  });
})();
