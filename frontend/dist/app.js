// Zephyn's front end: one page for every window; the window's path picks what it shows.
(function () {
  'use strict';

  const native = window.__ZEPHYN__;
  const app = document.getElementById('app');

  function invoke(cmd, args) {
    if (!native) return Promise.reject('the native bridge is not available');
    return native.core.invoke(cmd, args || {});
  }

  function listen(event, handler) {
    if (native) native.event.listen(event, (e) => handler(e.payload));
  }

  function text(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    for (const child of children || []) node.appendChild(child);
    return node;
  }

  function brand(title) {
    return el('header', { class: 'brand drag' }, [
      el('img', { src: '/logo.svg', alt: '' }),
      el('h1', { text: title }),
    ]);
  }

  function showStatus(node, message, kind) {
    node.textContent = message;
    node.className = 'status' + (kind ? ' ' + kind : '');
  }

  function hideSelf() {
    if (native) native.window.getCurrentWindow().hide().catch(() => {});
  }

  // The main window once it exists, else the sign-in window.
  function openMain() {
    invoke('plugin:window|get_all_windows')
      .then((labels) => {
        const target = new native.window.Window(labels.includes('home') ? 'home' : 'login');
        return target.show().then(() => target.unminimize()).then(() => target.setFocus());
      })
      .catch(() => {})
      .finally(hideSelf);
  }

  const pages = {
    '/login'() {
      const account = el('input', { name: 'account', autocomplete: 'username', required: '' });
      const password = el('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: '' });
      const status = el('p', { class: 'status', id: 'login-status' });
      const form = el('form', { id: 'login-form' }, [
        el('label', { text: 'Account' }, [account]),
        el('label', { text: 'Password' }, [password]),
        el('button', { type: 'submit', text: 'Sign in' }),
      ]);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        showStatus(status, 'Signing in…');
        const data = {
          grantType: 'PASSWORD', systemType: '2', deviceType: 'PC', clientId: 'zephyn-desktop',
          account: account.value, password: password.value, isAutoLogin: false, asyncData: true,
        };
        invoke('login_command', { data })
          .then((reply) => showStatus(status, reply ? 'Signed in as ' + text(reply.uid) : 'Signed in', 'ok'))
          .catch((error) => showStatus(status, text(error), 'error'));
      });
      // The state may have become ready before this page listened.
      listen('app-state-ready', () => showStatus(status, 'Ready'));
      invoke('is_app_state_ready').then((ready) => { if (ready && !status.textContent) showStatus(status, 'Ready'); }, () => {});
      // Every window starts hidden; the sign-in window shows itself once its page is there.
      if (native) {
        const self = native.window.getCurrentWindow();
        self.show().then(() => self.setFocus()).catch(() => {});
      }
      return [brand('Zephyn'), el('p', { class: 'hint', text: 'Sign in to chat with your rooms and contacts.' }), form, status];
    },

    '/tray'() {
      app.classList.add('compact');
      return [
        el('button', { class: 'link', text: 'Open Zephyn', onclick: openMain }),
        el('button', { class: 'link', text: 'Quit', onclick: () => invoke('plugin:process|exit', { code: 0 }) }),
      ];
    },

    '/notify'() {
      app.classList.add('compact');
      const status = el('p', { class: 'status', text: 'No unread messages' });
      listen('notify_enter', () => showStatus(status, 'No unread messages', 'ok'));
      listen('notify_leave', () => showStatus(status, 'No unread messages'));
      return [el('strong', { text: 'Zephyn' }), status];
    },

    '/capture'() {
      app.classList.add('overlay');
      document.addEventListener('keydown', (event) => { if (event.key === 'Escape') hideSelf(); });
      return [el('p', { class: 'hint', text: 'Drag to select an area; press Esc to cancel.' })];
    },

    '/checkupdate'() {
      const status = el('p', { class: 'status', text: 'Checking for updates…' });
      invoke('plugin:updater|check', {})
        .then((update) => showStatus(status, update ? 'Version ' + update.version + ' is available' : 'Zephyn is up to date', 'ok'))
        .catch((error) => showStatus(status, text(error), 'error'));
      return [brand('Updates'), status, el('div', { class: 'row' }, [el('span'), el('button', { text: 'Close', onclick: hideSelf })])];
    },

    '/home'() {
      const ready = el('p', { class: 'status', id: 'home-ready' });
      const events = el('p', { class: 'status', id: 'home-events', text: 'No events yet' });
      invoke('is_app_state_ready').then((value) => showStatus(ready, value ? 'Ready' : 'Starting…', value ? 'ok' : ''));
      listen('app-state-ready', () => showStatus(ready, 'Ready', 'ok'));
      listen('relogin', () => showStatus(events, 'Please sign in again', 'error'));
      listen('websocket-event', (payload) => showStatus(events, 'Connection: ' + text(payload)));
      return [brand('Zephyn'), ready, events];
    },
  };

  const route = location.pathname.replace(/\/+$/, '') || '/home';
  const page = pages[route] || pages['/home'];
  app.replaceChildren(...page());
  document.title = 'Zephyn';
})();
