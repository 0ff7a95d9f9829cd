// Global shortcuts on X11: each combination is grabbed on the root window of a connection of
// our own (GDK's keeps its own error handling and event routing), once for every state of the
// lock keys, so Num Lock or Caps Lock being on does not hide a press. The connection's socket
// is watched by the GLib main loop, so presses arrive on the main thread.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "shell/global_shortcuts.h"
#include "shell/gtk/gtk_backend.h"

// After our headers: Xlib's macros (None, Status, ...) would clash with their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>

namespace zephyn::shell::gtk {
namespace {

// The first X error seen while a ScopedXErrors is alive; X reports grab refusals this way.
int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
  if (g_x_error == 0) g_x_error = e->error_code;
  return 0;
}

// Catches the X errors of the requests made while it lives (main thread only): the process's
// handler (GDK's) is back in place when it goes.
class ScopedXErrors {
 public:
  explicit ScopedXErrors(Display* d) : display_(d) {
    XSync(display_, False);
    g_x_error = 0;
    previous_ = XSetErrorHandler(record_x_error);
  }
  // Waits for the server's answers to everything sent so far; the first error, or 0.
  int sync() {
    XSync(display_, False);
    return g_x_error;
  }
  ~ScopedXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

unsigned modifier_mask(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

class X11Shortcuts : public GlobalShortcuts {
 public:
  ~X11Shortcuts() override {
    if (watch_ != 0) g_source_remove(watch_);
    if (display_) XCloseDisplay(display_);
  }

  Result<void, GrabFailure> grab(const Accelerator& a) override {
    if (!open()) return Err(GrabFailure{GrabFailure::Kind::NoDisplay, {}});
    const KeySym sym = XStringToKeysym(a.key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) return Err(GrabFailure{GrabFailure::Kind::NoKey, a.key});
    const unsigned mask = modifier_mask(a.modifiers);
    const ::Window root = DefaultRootWindow(display_);
    ScopedXErrors errors(display_);
    for (unsigned locks : lock_combinations())
      XGrabKey(display_, code, mask | locks, root, True, GrabModeAsync, GrabModeAsync);
    if (errors.sync() != 0) {
      // Another client holds at least one of the combinations: ours go back, all of them.
      for (unsigned locks : lock_combinations()) XUngrabKey(display_, code, mask | locks, root);
      errors.sync();
      return Err(GrabFailure{GrabFailure::Kind::Taken, {}});
    }
    std::lock_guard lock(mu_);
    grabbed_[{code, mask}] = a;
    return {};
  }

  void ungrab(const Accelerator& a) override {
    if (!display_) return;
    const KeySym sym = XStringToKeysym(a.key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) return;
    const unsigned mask = modifier_mask(a.modifiers);
    ScopedXErrors errors(display_);
    for (unsigned locks : lock_combinations())
      XUngrabKey(display_, code, mask | locks, DefaultRootWindow(display_));
    std::lock_guard lock(mu_);
    grabbed_.erase({code, mask});
    held_.erase({code, mask});
  }

  void set_handler(Handler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

 private:
  using Key = std::pair<unsigned, unsigned>;  // keycode, modifier mask without the locks

  // Opens the connection at the first grab.
  bool open() {
    if (display_) return true;
    if (tried_) return false;
    tried_ = true;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    // Held keys repeat as presses alone, not as release-press pairs.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    find_lock_masks();
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, &X11Shortcuts::readable, this);
    return true;
  }

  // The modifier bits Num Lock and Scroll Lock are mapped to on this server (Caps Lock is
  // always LockMask).
  void find_lock_masks() {
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return;
    const KeyCode num = XKeysymToKeycode(display_, XK_Num_Lock);
    const KeyCode scroll = XKeysymToKeycode(display_, XK_Scroll_Lock);
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[m * map->max_keypermod + k];
        if (code == 0) continue;
        if (code == num) num_lock_ = 1u << m;
        if (code == scroll) scroll_lock_ = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }

  std::vector<unsigned> lock_combinations() const {
    std::set<unsigned> out;
    for (unsigned caps : {0u, unsigned(LockMask)})
      for (unsigned num : {0u, num_lock_})
        for (unsigned scroll : {0u, scroll_lock_}) out.insert(caps | num | scroll);
    return {out.begin(), out.end()};
  }

  static gboolean readable(gint, GIOCondition, gpointer self) {
    static_cast<X11Shortcuts*>(self)->drain();
    return G_SOURCE_CONTINUE;
  }

  void drain() {
    const unsigned ignored = LockMask | num_lock_ | scroll_lock_;
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      Key key{e.xkey.keycode,
              e.xkey.state & ~ignored & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)};
      Accelerator a;
      Handler handler;
      {
        std::lock_guard lock(mu_);
        if (e.type == KeyRelease) {
          // The modifiers may have been let go first: the key alone says which press ends.
          auto held = std::find_if(held_.begin(), held_.end(),
                                   [&](const Key& k) { return k.first == key.first; });
          if (held == held_.end()) continue;
          key = *held;
          held_.erase(held);
        }
        auto it = grabbed_.find(key);
        if (it == grabbed_.end()) continue;
        // A held key repeats its press: reported once until it is let go.
        if (e.type == KeyPress && !held_.insert(key).second) continue;
        a = it->second;
        handler = handler_;
      }
      if (handler)
        handler(a, e.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
    }
  }

  Display* display_ = nullptr;
  bool tried_ = false;
  guint watch_ = 0;
  unsigned num_lock_ = 0;
  unsigned scroll_lock_ = 0;
  std::mutex mu_;
  Handler handler_;
  std::map<Key, Accelerator> grabbed_;
  std::set<Key> held_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> GtkBackend::global_shortcuts() {
  if (!shortcuts_) shortcuts_ = std::make_shared<X11Shortcuts>();
  return shortcuts_;
}

}  // namespace zephyn::shell::gtk
