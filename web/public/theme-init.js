// Runs before any other script and before the first paint.
// 1. A launch code (#code=) or a pairing token (?pair=) leaves the address bar at once, so
//    that it is in no history entry, bookmark or screenshot; the app reads it from
//    window.__dovrikLaunch.
// 2. The cached theme and language are applied to <html>, so the shell paints in the right
//    colours without a flash.
(function () {
  'use strict';
  var launch = {};
  var loc = window.location;
  var hash = loc.hash.length > 1 ? new URLSearchParams(loc.hash.slice(1)) : null;
  var query = new URLSearchParams(loc.search);
  var changed = false;
  if (hash && hash.has('code')) {
    var code = hash.get('code') || '';
    if (/^[0-9a-fA-F]{16,128}$/.test(code)) launch.code = code;
    else launch.badCode = true;
    ['view', 'url', 'id', 'confirm', 'name', 'dir'].forEach(function (k) {
      if (hash.has(k)) launch[k] = hash.get(k);
    });
    changed = true;
  }
  if (query.has('pair')) {
    launch.pair = query.get('pair') || '';
    query.delete('pair');
    changed = true;
  }
  if (changed) {
    var rest = query.toString();
    try {
      window.history.replaceState(null, '', loc.pathname + (rest ? '?' + rest : ''));
    } catch (e) {
      // An address we cannot rewrite still must not keep the secret: drop the fragment.
      loc.hash = '';
    }
  }
  window.__dovrikLaunch = launch;

  var root = document.documentElement;
  var theme = 'light';
  var lang = '';
  try {
    theme = window.localStorage.getItem('dovrik.theme') || 'light';
    lang = window.localStorage.getItem('dovrik.lang') || '';
  } catch (e) {
    // Storage can be switched off; the defaults stand.
  }
  if (theme === 'system') {
    theme = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  root.dataset.theme = theme === 'dark' ? 'dark' : 'light';
  if (lang !== 'en' && lang !== 'fr') {
    lang = (navigator.language || 'en').toLowerCase().indexOf('fr') === 0 ? 'fr' : 'en';
  }
  root.lang = lang;
})();
