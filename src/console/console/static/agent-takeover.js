// This back end offers no automation-agent takeover: the page only notes it.
(function () {
  window.lumoraConsoleAgent = { supported: false };
})();
