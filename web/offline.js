// The page's service worker: once the page has loaded, it keeps working
// without the network. Each file of the site comes from the network while
// there is one (so a new build is seen at once), and from the copy kept of
// it when there is none.
'use strict';

const kCache = 'romtest-site';
const kFiles = ['./', 'index.html', 'page.js', 'style.css', 'worker.js', 'romtest.js',
  'romtest.wasm', 'icon.svg'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(kCache).then((cache) => cache.addAll(kFiles))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      event.waitUntil(caches.open(kCache).then((cache) => cache.put(request, copy)));
    }
    return response;
  }, () => caches.match(request, { ignoreSearch: true })
    .then((kept) => kept || Response.error())));
});
