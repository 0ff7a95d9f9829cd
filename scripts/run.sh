#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it. It builds in build/run (optimised,
# with debug symbols, without tests), apart from the test trees of scripts/test.sh (build/test)
# and scripts/release-tests.sh (build/release), so neither command rebuilds the other's tree.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${ZEPHYN_BUILD_DIR:-build/run}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHYN_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"

if [ -x "$BUILD_DIR/bin/zephyn" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$BUILD_DIR/bin/zephyn" "$@"
elif [ -x "$BUILD_DIR/bin/zephyn-headless" ]; then
  echo "run: no display found; starting the headless program (JSON lines on standard input)" >&2
  exec "$BUILD_DIR/bin/zephyn-headless" "$@"
else
  echo "run: built $BUILD_DIR; no program target exists yet" >&2
fi
