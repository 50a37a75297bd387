// Runs before the stylesheets: applies the saved theme and language so the
// first paint already has the right colours and direction.
(function () {
  'use strict';
  var root = document.documentElement;
  function stored(key) {
    try {
      return window.localStorage.getItem(key) || '';
    } catch (e) {
      return '';
    }
  }
  var theme = stored('theme');
  if (!theme) {
    var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    theme = dark ? 'dark' : 'light';
  }
  root.setAttribute('data-theme', theme === 'dark' ? 'dark' : 'light');
  if (stored('lang') === 'en') {
    root.setAttribute('lang', 'en');
    root.setAttribute('dir', 'ltr');
  }
})();
