#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test through CTest, runs every fuzz target over its seeds, then builds for Release and
# runs the suite again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Static checks first: they take seconds and need no build.
python3 scripts/check_layers.py
python3 scripts/gen_permissions.py --check
bash scripts/format.sh --check

BUILD_DIR=${ZEPHYN_TEST_BUILD_DIR:-build/test}
JOBS=${ZEPHYN_JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEPHYN_SANITIZE=ON
# The log is kept so a warning in our own sources fails the run (ccache replays a cached
# compile's warnings, so a build from the cache is checked as well).
cmake --build "$BUILD_DIR" -j "$JOBS" 2>&1 | tee "$BUILD_DIR/build.log"
python3 scripts/check_warnings.py "$BUILD_DIR" "$BUILD_DIR/build.log"

# handle_sigill: an undefined-behaviour check traps (CMakeLists.txt), and the trace says where.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:handle_sigill=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
# No test is run twice: one that fails once fails the run.
ctest --output-on-failure -j "$JOBS" --timeout 600

# Every fuzz target over its seeds, in a clang tree of its own (scripts/fuzz-regress.sh).
cd "$OLDPWD"
bash scripts/fuzz-regress.sh

# Then the same suite built for Release, without sanitizers (scripts/release-tests.sh): the
# system libraries are not instrumented, so an overrun of a buffer we hand one shows only there.
bash scripts/release-tests.sh
