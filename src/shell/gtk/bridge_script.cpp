/*
 * Holds the page-side bridge as one raw JavaScript string and hands it out with the bridge key
 * written in. In the page it builds window.__ZEPHYN__, and every module there ends in invoke().
 * Each call takes the next number from one counter, parks its resolve and reject in `pending`
 * under that number, and posts {id, cmd, args, key} as JSON text. The native side settles a call
 * later through the frozen window.__ZEPHYN_IPC__: reply() with a value or an error, bytes() with a
 * token to fetch. channel() and event() push messages into the Channel objects and listeners the
 * page set up.
 */
#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk {

// Runs in every webview before the page's own scripts. Calls go to the native side as JSON
// text through the "zephyn" script-message handler; replies, channel messages and events
// come back through window.__ZEPHYN_IPC__, which only the native side is meant to call.
static constexpr char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.__ZEPHYN_IPC__) return;

  let nextId = 1;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();

  // Only this script, which runs in the top frame alone, knows the key; a call posted from
  // a frame of another origin can't carry it and is dropped by the native side.
  const key = '__ZEPHYN_BRIDGE_KEY__';
  function post(message) {
    message.key = key;
    window.webkit.messageHandlers.zephyn.postMessage(JSON.stringify(message));
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return { __channel: this.id }; }
    close() { channels.delete(this.id); }
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function convertFileSrc(path) {
    const encoded = String(path).split(/[\\/]/).map(encodeURIComponent).join('/');
    return 'zephyn-file://localhost' + (encoded.startsWith('/') ? '' : '/') + encoded;
  }

  Object.defineProperty(window, '__ZEPHYN_IPC__', {
    value: Object.freeze({
      reply(id, ok, value) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value); else call.reject(value);
      },
      // Bytes come apart from the script: the page fetches them by their one-time token and
      // gets them as a Uint8Array, which indexes like the array of numbers it stands for.
      bytes(id, token) {
        const call = pending.get(id);
        pending.delete(id);
        fetch('zephyn-ipc://localhost/' + token)
          .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error('the reply of call ' + id + ' is gone'))))
          .then((buffer) => { if (call) call.resolve(new Uint8Array(buffer)); },
                (error) => { if (call) call.reject(String(error)); });
      },
      channel(id, message) {
        const channel = channels.get(id);
        if (!channel) return;
        try { channel.onmessage(message); } catch (error) { console.error(error); }
      },
      event(name, payload) {
        const handlers = listeners.get(name);
        if (!handlers) return;
        for (const [id, handler] of [...handlers]) {
          try { handler({ event: name, id, payload }); } catch (error) { console.error(error); }
        }
      },
    }),
  });

  // ----- events
  let nextListener = 1;
  function listenLocal(name, handler) {
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return () => { const m = listeners.get(name); if (m) m.delete(id); };
  }
  const event = {
    listen(name, handler) {
      const unlisten = listenLocal(name, handler);
      return invoke('plugin:event|listen', { event: name }).then(() => unlisten, (error) => { unlisten(); throw error; });
    },
    once(name, handler) {
      let unlisten = () => {};
      unlisten = listenLocal(name, (e) => { unlisten(); handler(e); });
      // Registered like listen(): the native side runs an event only in pages that asked.
      return invoke('plugin:event|listen', { event: name }).then(() => unlisten, (error) => { unlisten(); throw error; });
    },
    emit(name, payload) { return invoke('plugin:event|emit', { event: name, payload: payload ?? null }); },
    emitTo(target, name, payload) {
      return invoke('plugin:event|emit_to', { target, event: name, payload: payload ?? null });
    },
  };

  // ----- windows and webviews
  const currentLabel = () => window.__ZEPHYN_LABEL__;
  class Window {
    constructor(label) { this.label = label; }
    static getByLabel(label) { return Promise.resolve(new Window(label)); }
    call(command, extra) { return invoke('plugin:window|' + command, Object.assign({ label: this.label }, extra || {})); }
    show() { return this.call('show'); }
    hide() { return this.call('hide'); }
    close() { return this.call('close'); }
    destroy() { return this.call('destroy'); }
    setFocus() { return this.call('set_focus'); }
    minimize() { return this.call('minimize'); }
    unminimize() { return this.call('unminimize'); }
    maximize() { return this.call('maximize'); }
    unmaximize() { return this.call('unmaximize'); }
    center() { return this.call('center'); }
    isVisible() { return this.call('is_visible'); }
    isFocused() { return this.call('is_focused'); }
    isMinimized() { return this.call('is_minimized'); }
    innerSize() { return this.call('inner_size'); }
    outerPosition() { return this.call('outer_position'); }
    scaleFactor() { return this.call('scale_factor'); }
    title() { return this.call('title'); }
    setSize(size) { return this.call('set_size', { value: size }); }
    setPosition(position) { return this.call('set_position', { value: position }); }
    setTitle(title) { return this.call('set_title', { value: title }); }
    setAlwaysOnTop(value) { return this.call('set_always_on_top', { value }); }
    setResizable(value) { return this.call('set_resizable', { value }); }
    setFullscreen(value) { return this.call('set_fullscreen', { value }); }
    isFullscreen() { return this.call('is_fullscreen'); }
    setMinSize(size) { return this.call('set_min_size', { value: size || null }); }
    setEnabled(value) { return this.call('set_enabled', { value }); }
    isEnabled() { return this.call('is_enabled'); }
    requestUserAttention(value) { return this.call('request_user_attention', { value: value ?? null }); }
    setBadgeCount(value) { return this.call('set_badge_count', { value: value ?? null }); }
    setTheme(value) { return this.call('set_theme', { value: value ?? null }); }
    theme() { return this.call('theme'); }
    toggleMaximize() { return this.call('internal_toggle_maximize'); }
    onThemeChanged(handler) { return event.listen('theme-changed', (e) => handler(e)); }
    listen(name, handler) { return event.listen(name, handler); }
    emit(name, payload) { return event.emit(name, payload); }
  }
  class WebviewWindow extends Window {
    constructor(label, options) {
      super(label);
      const opts = Object.assign({}, options || {}, { label });
      this.created = invoke('plugin:webview|create_webview_window', { options: opts });
    }
    static getByLabel(label) { return Promise.resolve(Object.assign(Object.create(WebviewWindow.prototype), { label })); }
  }
  const windowApi = {
    Window,
    getCurrentWindow: () => new Window(currentLabel()),
    getAllWindows: () => invoke('plugin:window|get_all_windows').then((labels) => labels.map((l) => new Window(l))),
  };
  const webviewWindow = {
    WebviewWindow,
    getCurrentWebviewWindow: () => WebviewWindow.getByLabel(currentLabel()).then((w) => w),
    getAllWebviewWindows: () => invoke('plugin:webview|get_all_webviews').then((list) => list.map((w) => Object.assign(Object.create(WebviewWindow.prototype), { label: w.label }))),
  };
  const webview = {
    getCurrentWebview: () => ({ label: currentLabel(), windowLabel: currentLabel() }),
    getAllWebviews: () => invoke('plugin:webview|get_all_webviews'),
  };

  // ----- sizes and positions
  class LogicalSize { constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; } }
  class PhysicalSize { constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; } }
  class LogicalPosition { constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; } }
  class PhysicalPosition { constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; } }

  // ----- the modules: a few named helpers; any other call is camelCase of the command name
  // with one arguments object, e.g. fs.readTextFile({ path }) -> plugin:fs|read_text_file.
  const snake = (name) => name.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
  function moduleApi(module, helpers) {
    const base = Object.assign({ invoke: (command, args) => invoke('plugin:' + module + '|' + command, args) }, helpers || {});
    return new Proxy(base, {
      get(target, key) {
        if (key in target || typeof key !== 'string') return target[key];
        return (args) => invoke('plugin:' + module + '|' + snake(key), args);
      },
    });
  }

  const LEVELS = { 1: 'trace', 2: 'debug', 3: 'info', 4: 'warn', 5: 'error' };
  function logAt(level) {
    return (message, options) => invoke('plugin:log|log', Object.assign({ level, message: String(message) }, options || {}));
  }
  const log = moduleApi('log', {
    trace: logAt(1), debug: logAt(2), info: logAt(3), warn: logAt(4), error: logAt(5),
    // Records of the native log reach the page as the event "log://log".
    attachLogger(fn) { return event.listen('log://log', (e) => fn(e.payload)); },
    attachConsole() {
      return log.attachLogger((record) => {
        const name = LEVELS[record && record.level] || 'log';
        const method = name === 'trace' ? 'debug' : name;
        (console[method] || console.log).call(console, record ? record.message : record);
      });
    },
  });

  class Database {
    constructor(path) { this.path = path; }
    static load(path) { return invoke('plugin:sql|load', { db: path }).then((p) => new Database(p)); }
    static get(path) { return new Database(path); }
    execute(query, values) { return invoke('plugin:sql|execute', { db: this.path, query, values: values || [] }); }
    select(query, values) { return invoke('plugin:sql|select', { db: this.path, query, values: values || [] }); }
    close() { return invoke('plugin:sql|close', { db: this.path }); }
  }

  const app = moduleApi('app', {
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
  });
  const path = moduleApi('path', {
    join: (...paths) => invoke('plugin:path|join', { paths }),
    appDataDir: () => invoke('plugin:path|resolve_directory', { directory: 'AppData' }),
    appCacheDir: () => invoke('plugin:path|resolve_directory', { directory: 'AppCache' }),
    appLogDir: () => invoke('plugin:path|resolve_directory', { directory: 'AppLog' }),
    resourceDir: () => invoke('plugin:path|resolve_directory', { directory: 'Resource' }),
    downloadDir: () => invoke('plugin:path|resolve_directory', { directory: 'Download' }),
  });

  const api = {
    app,
    core: { invoke, Channel, convertFileSrc, isZephyn: () => true },
    dpi: { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition },
    event,
    image: moduleApi('image'),
    menu: moduleApi('menu'),
    mocks: { clearMocks() {} },
    path,
    tray: moduleApi('tray'),
    webview,
    webviewWindow,
    window: windowApi,
  };
  window.__ZEPHYN__ = api;

  // One member per platform module that has a front-end interface ("mic-recorder" has none).
  if (window.__ZEPHYN__) {
    api.autostart = moduleApi('autostart');
    api.clipboardManager = moduleApi('clipboard-manager');
    api.dialog = moduleApi('dialog');
    api.fs = moduleApi('fs');
    api.globalShortcut = moduleApi('global-shortcut');
    api.http = moduleApi('http');
    api.log = log;
    api.notification = moduleApi('notification');
    api.opener = moduleApi('opener');
    api.os = moduleApi('os');
    api.process = moduleApi('process');
    api.shell = moduleApi('shell');
    api.sql = moduleApi('sql', { Database, load: Database.load });
    api.updater = moduleApi('updater');
    api.upload = moduleApi('upload');
  }
})();
)JS";

// In the page the key lives only in post()'s closure, which writes it onto every message. The
// script returns at once when window.__ZEPHYN_IPC__ already exists, so a second run in the same
// page keeps the first run's objects and key. Calls and Channels draw ids from the same counter
// nextId, so a Channel made between two calls takes the number in between: calls 1 and 3, channel
// 2. A Channel passed in args is serialized through toJSON as {__channel: id}. listen() and once()
// register the name on the native side too, and drop the local handler again if that call fails.
std::string bridge_init_script(std::string_view key) {
  // Copied out of the constant, so each call writes its key into its own text and the constant
  // keeps its placeholder for the next call.
  std::string script(kBridgeScript);
  // The placeholder appears in the script once, as the string value of `const key`. The other
  // globals, __ZEPHYN_IPC__, __ZEPHYN_LABEL__ and __ZEPHYN__, share its prefix but not its full
  // text, so the search cannot land on them.
  const std::string_view placeholder = "__ZEPHYN_BRIDGE_KEY__";
  // Only the first match is replaced, which covers the script's one occurrence. find() gives npos
  // only when the text lacks the placeholder; the script then comes back unchanged, and the page's
  // key is the placeholder's own text.
  if (const std::size_t at = script.find(placeholder); at != std::string::npos) {
    // The key is spliced in as written between the script's single quotes, with no escaping. The
    // string grows or shrinks by the difference in length: a 32-character key in place of the
    // 21-character placeholder adds 11 characters.
    script.replace(at, placeholder.size(), key);
  }
  return script;
}

}  // namespace zephyn::shell::gtk
