#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through CTest.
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
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
# No test is run twice: one that fails once fails the run.
ctest --output-on-failure -j "$JOBS" --timeout 600

# Then the same suite built for Release, without sanitizers. The system libraries (FFmpeg and
# its scaler, libturbojpeg, libcurl, SQLite, cmark-gfm) are not instrumented, so an overrun of
# a buffer we hand one shows only as heap corruption under the C library's own allocator,
# which the sanitizers replace.
cd "$OLDPWD"
RELEASE_DIR=${ZEPHYN_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$RELEASE_DIR" -j "$JOBS"
cd "$RELEASE_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600
