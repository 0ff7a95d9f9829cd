#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) in a clang tree of its own and runs each
# once over its committed seeds (tests/fuzz/corpus/<target>): a seed that crashes, leaks, hangs
# or trips a sanitizer fails the run. Running takes seconds; building the targets and the
# libraries they drive is the cost, so nothing else of that tree is built.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${ZEPHYN_JOBS:-$(nproc)}
FUZZ_DIR=${ZEPHYN_FUZZ_BUILD_DIR:-build/fuzz}

targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  if [ ! -d "tests/fuzz/corpus/$name" ]; then
    echo "fuzz-regress: $name has no seeds in tests/fuzz/corpus/$name" >&2
    exit 1
  fi
  targets+=("$name")
done

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZEPHYN_BUILD_FUZZ=ON -DZEPHYN_BUILD_GTK=OFF > /dev/null
# The compile log is checked as the other builds' are: no warning in our own sources.
cmake --build "$FUZZ_DIR" -j "$JOBS" --target "${targets[@]}" 2>&1 | tee "$FUZZ_DIR/build.log"
python3 scripts/check_warnings.py "$FUZZ_DIR" "$FUZZ_DIR/build.log"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=0
for name in "${targets[@]}"; do
  seeds=("tests/fuzz/corpus/$name"/*)
  # Each seed once, as named files: nothing is written back to the corpus.
  if "$FUZZ_DIR/bin/$name" -timeout=60 "${seeds[@]}" > "$FUZZ_DIR/$name.regress.log" 2>&1; then
    echo "fuzz-regress: $name: ${#seeds[@]} seeds pass"
  else
    echo "fuzz-regress: $name FAILED (log: $FUZZ_DIR/$name.regress.log)"
    tail -n 40 "$FUZZ_DIR/$name.regress.log"
    failed=1
  fi
done
exit "$failed"
