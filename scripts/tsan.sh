#!/usr/bin/env bash
# Builds with ThreadSanitizer in build-tsan and runs every test that needs no display under
# it. Not part of scripts/test.sh: the build and the run take long. Extra arguments go to
# ctest (e.g. -R websocket).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${ZEPHYN_TSAN_BUILD_DIR:-build-tsan}
JOBS=${ZEPHYN_JOBS:-2}

# -O1 keeps the instrumented tests fast enough for their own deadlines; no GTK back end, whose
# tests need a display and uninstrumented system libraries.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DZEPHYN_SANITIZE=thread -DZEPHYN_BUILD_GTK=OFF
cmake --build "$BUILD_DIR" -j "$JOBS"

# Programs the tests start get these too (tests/support/headless_env.h). Every process writes
# its reports to a file of its own in REPORTS: a program a test starts has its standard error
# read by the test, which shows it only when an expectation fails.
REPORTS=$(cd "$BUILD_DIR" && pwd)/tsan-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan.supp:log_path=$REPORTS/report"
cd "$BUILD_DIR"
status=0
ctest --output-on-failure -j "$JOBS" --timeout 900 -LE gtk "$@" || status=$?
if compgen -G "$REPORTS/report.*" > /dev/null; then
  cat "$REPORTS"/report.*
  echo "ThreadSanitizer reports: $(ls "$REPORTS" | wc -l) processes (files in $REPORTS)" >&2
  exit 1
fi
exit "$status"
