// Key combinations taken for the whole desktop: pressed in any program, they reach this one.
// The back end's part: taking and giving back a combination, and reporting its presses.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "shell/accelerator.h"

namespace zephyn::shell {

enum class ShortcutState { Pressed, Released };

struct GrabFailure {
  enum class Kind {
    NoDisplay,  // no desktop to take keys from
    Taken,      // another program holds the combination
    NoKey,      // the keyboard has no such key
  };
  Kind kind = Kind::NoDisplay;
  std::string detail;
};

class GlobalShortcuts {
 public:
  // Main thread: a combination taken here was pressed or released.
  using Handler = std::function<void(const Accelerator&, ShortcutState)>;

  virtual ~GlobalShortcuts() = default;
  // Main thread. A failure leaves nothing of the combination taken.
  virtual Result<void, GrabFailure> grab(const Accelerator& accelerator) = 0;
  virtual void ungrab(const Accelerator& accelerator) = 0;
  // Set once, before the first grab.
  virtual void set_handler(Handler handler) = 0;
};

}  // namespace zephyn::shell
