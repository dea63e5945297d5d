#!/usr/bin/env bash
# Runs every test: the C++ tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), bounded fuzz runs, the Python tests against
# the installed module and against a sanitized build of it, and the Python
# tests on a free-threaded interpreter.
# Expects tools/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
py=.venv/bin/python
export PATH="$PWD/.venv/bin:$PATH"  # cmake and ninja from the environment

# plain: the release build; sanitize: ASan and UBSan; scalar: the portable
# fallback of the 16-byte scanners, which other processors use.
for variant in plain sanitize scalar; do
  dir=build/cpp-$variant
  sanitize=OFF; [ "$variant" = sanitize ] && sanitize=ON
  scalar=OFF; [ "$variant" = scalar ] && scalar=ON
  cmake -S . -B "$dir" -G Ninja -DVORNIK_BUILD_MODULE=OFF -DVORNIK_BUILD_TESTS=ON -DVORNIK_SANITIZE=$sanitize \
        -DVORNIK_SCALAR_SIMD=$scalar \
        -DCMAKE_BUILD_TYPE=$([ "$variant" = sanitize ] && echo RelWithDebInfo || echo Release) \
        -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done

# Each reader of outside bytes has a coverage-guided fuzz target; a bounded run
# of each (VORNIK_FUZZ_SECONDS, default 60) must find nothing.
bash tools/fuzz.sh "${VORNIK_FUZZ_SECONDS:-60}"

# The Python suite runs twice: against the installed module, then against a
# module built with AddressSanitizer and UndefinedBehaviorSanitizer (whose
# runtimes must be loaded before the interpreter's own libraries).
cmake -S . -B build/py-sanitize -G Ninja -DVORNIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/py-sanitize -j "$jobs" --target _vornik_preprocessing_native_bindings

pytest_status() {
  local status=0
  "$@" || status=$?
  # pytest exits 5 when it collected no tests; that is not a failure of the build.
  [ "$status" -eq 5 ] && status=0
  return "$status"
}
pytest_status "$py" -m pytest -q tests/python
VORNIK_SANITIZED=1 PYTHONPATH="$PWD/build/py-sanitize" \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  pytest_status "$py" -m pytest -q tests/python

# The same suite on a free-threaded interpreter (built from source once and
# cached), with the GIL off; VORNIK_FREE_THREADED=0 skips it.
if [ "${VORNIK_FREE_THREADED:-1}" != 0 ]; then
  bash tools/free_threaded.sh
fi
