#!/usr/bin/env bash
# The whole suite built for Release, without sanitizers. The system libraries (FFmpeg and its
# scaler, libturbojpeg, libcurl, SQLite, cmark-gfm) are not instrumented, so an overrun of a
# buffer we hand one shows only as heap corruption under the C library's own allocator, which
# the sanitizers replace.
# The benchmarks are built here too (not run): nothing else compiles them, and a change that
# breaks one would otherwise go unseen until someone measures.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${ZEPHYN_JOBS:-$(nproc)}
RELEASE_DIR=${ZEPHYN_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPHYN_BUILD_BENCH=ON
cmake --build "$RELEASE_DIR" -j "$JOBS" 2>&1 | tee "$RELEASE_DIR/build.log"
python3 scripts/check_warnings.py "$RELEASE_DIR" "$RELEASE_DIR/build.log"
cd "$RELEASE_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600
