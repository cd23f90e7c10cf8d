// sw.js - the page's service worker: it keeps the site's own files, so that
// the page opens and works without a network once it has been opened with
// one. A file is fetched from the network first, so that a new version of
// the site is taken as soon as it can be, and from the kept copy when the
// network fails. Nothing but the site's own files is ever kept or asked for.
//
// Facts relied on: the site is the files below, beside this one; a service
// worker runs only for pages served over http or https (the page opened
// from the disk does without).
'use strict';

const CACHE = 'kadromix-site';
const FILES = ['./', 'index.html', 'style.css', 'fflate.js', 'yaml.js', 'kadromix.js', 'work.js', 'hexview.js',
    'layout_tree.js', 'fieldsview.js', 'app.js', 'manifest.webmanifest', 'icon.svg'];

self.addEventListener('install', (event) => {
    event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
    event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) {
        return;
    }
    event.respondWith(fetch(request).then((response) => {
        if (response.ok) {
            const copy = response.clone();
            event.waitUntil(caches.open(CACHE).then((cache) => cache.put(request, copy)));
        }
        return response;
    }, () => caches.match(request, { ignoreSearch: true }).then((kept) => kept || Response.error())));
});
