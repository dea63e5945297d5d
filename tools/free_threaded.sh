#!/usr/bin/env bash
# Builds and tests the module on a free-threaded CPython 3.13 (built with
# --disable-gil), which Debian does not package: the interpreter is built from
# CPython's source release once and kept in a cache folder, then the module is
# built against it and the Python suite runs with the GIL off. Fails if
# importing the module turns the GIL back on.
#
#   VORNIK_FT_PREFIX   where the interpreter lives (default /opt/python3.13t)
#   VORNIK_FT_CACHE    where the source archive is kept (default ~/.cache/vornik-free-threaded)
#   VORNIK_FT_ASAN=0   skip the run of the free-threading tests against a module
#                      built with AddressSanitizer and UndefinedBehaviorSanitizer
#   VORNIK_FT_TSAN=1   also build a ThreadSanitizer interpreter and module and
#                      run the free-threading tests under it (slow; not for CI:
#                      Debian's oneTBB is not instrumented, so jobs that one
#                      thread hands to another through it are reported as
#                      races until oneTBB itself is built with the sanitizer)
#   extra arguments    go to pytest (default: the whole Python suite)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

version=3.13.5
archive=python3.13_$version.orig.tar.xz
url=http://deb.debian.org/debian/pool/main/p/python3.13/$archive
sha256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
prefix=${VORNIK_FT_PREFIX:-/opt/python3.13t}
cache=${VORNIK_FT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornik-free-threaded}
venv=$root/.venv-ft

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

# System packages: the module's own (tools/setup.sh's list) and CPython's build needs.
packages=(build-essential pkg-config libtbb-dev libabsl-dev libgtest-dev libgmock-dev libpcre2-dev
          libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev
          libncurses-dev uuid-dev xz-utils curl ca-certificates)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# A prefix counts as built when its interpreter is this release and free-threaded.
interpreter_ready() {  # prefix
  local py=$1/bin/python3.13t
  [ -x "$py" ] && "$py" -c "
import sys, sysconfig
assert sys.version.split()[0] == '$version'
assert sysconfig.get_config_var('Py_GIL_DISABLED') == 1
import ssl, zlib, ctypes, bz2, lzma, sqlite3
" >/dev/null 2>&1
}

fetch_source() {
  mkdir -p "$cache"
  local file=$cache/$archive
  if [ ! -f "$file" ] || ! echo "$sha256  $file" | sha256sum -c --status; then
    rm -f "$file.part"
    curl -fsSL --retry 3 -o "$file.part" "$url"
    echo "$sha256  $file.part" | sha256sum -c --status || {
      echo "$url: SHA-256 mismatch, expected $sha256" >&2; rm -f "$file.part"; exit 1; }
    mv "$file.part" "$file"
  fi
  # Checked again here: nothing is unpacked from an archive that does not match.
  echo "$sha256  $file" | sha256sum -c --status
}

build_interpreter() {  # prefix [extra configure arguments...]
  local dest=$1; shift
  interpreter_ready "$dest" && return 0
  fetch_source
  local src
  src=$(mktemp -d "${TMPDIR:-/tmp}/cpython-ft.XXXXXX")
  tar -xJf "$cache/$archive" -C "$src" --strip-components=1
  echo "Building free-threaded CPython $version into $dest (takes a few minutes; log in $src/build.log)"
  ( cd "$src"
    step() { "$@" >>"$src/build.log" 2>&1 || { tail -50 "$src/build.log" >&2; exit 1; }; }
    step ./configure --disable-gil --prefix="$dest" --without-ensurepip "$@"
    step make -j"$jobs"
    step $SUDO make install )
  rm -rf "$src"
  interpreter_ready "$dest" || { echo "$dest/bin/python3.13t is not a working free-threaded $version" >&2; exit 1; }
}

build_interpreter "$prefix"
py=$prefix/bin/python3.13t

# The environment is made again when it belongs to another interpreter.
if ! grep -qx "home = $prefix/bin" "$venv/pyvenv.cfg" 2>/dev/null || [ ! -x "$venv/bin/python" ]; then
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi
vpy=$venv/bin/python
"$vpy" -m pip install -q --upgrade pip
"$vpy" -m pip install -q --only-binary=:all: scikit-build-core cmake ninja numpy pytest
# Reference peers where a free-threaded wheel exists; the tests that need a
# missing one skip. Never built from source here (tiktoken would need Rust).
for peer in tiktoken scikit-learn regex; do
  "$vpy" -m pip install -q --only-binary=:all: "$peer" >/dev/null 2>&1 ||
    echo "note: no free-threaded wheel of $peer; the tests that need it skip"
done

export PATH="$venv/bin:$PATH"  # cmake and ninja from the environment
"$vpy" -m pip install -q --no-build-isolation "$root"

# Importing the module must leave the GIL off: CPython turns it back on (with a
# warning) when an extension does not declare that it runs without it, unless
# PYTHON_GIL=0 forces it off, so this check runs without that setting.
env -u PYTHON_GIL "$vpy" -W error -c '
import sys
import numpy, _vornik_preprocessing_native_bindings
assert not sys._is_gil_enabled(), "importing the module re-enabled the GIL"
print("free-threaded", sys.version.split()[0], "- GIL off after import")
'

pytest_status() {
  local status=0
  "$@" || status=$?
  [ "$status" -eq 5 ] && status=0  # no tests collected is not a failure
  return "$status"
}

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(tests/python)
PYTHON_GIL=0 pytest_status "$vpy" -m pytest -q -p no:cacheprovider "${args[@]}"

# The threads that race on shared lists and objects once more, against a module
# built with AddressSanitizer and UndefinedBehaviorSanitizer (their runtimes
# loaded before the interpreter's own libraries, as tools/test.sh does).
if [ "${VORNIK_FT_ASAN:-1}" = 1 ]; then
  cmake -S "$root" -B "$root/build/py-ft-asan" -G Ninja -DVORNIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$vpy" >/dev/null
  cmake --build "$root/build/py-ft-asan" -j "$jobs" --target _vornik_preprocessing_native_bindings
  VORNIK_SANITIZED=1 PYTHONPATH="$root/build/py-ft-asan" PYTHON_GIL=0 \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    pytest_status "$vpy" -m pytest -q -p no:cacheprovider tests/python/test_free_threading.py
fi

# Optional: ThreadSanitizer over an interpreter and module built with it.
if [ "${VORNIK_FT_TSAN:-0}" = 1 ]; then
  tprefix=${prefix}-tsan
  build_interpreter "$tprefix" --with-thread-sanitizer
  tpy=$tprefix/bin/python3.13t
  tvenv=$root/.venv-ft-tsan
  [ -x "$tvenv/bin/python" ] || "$tpy" -m venv "$tvenv"
  "$tvenv/bin/python" -m pip install -q --upgrade pip
  "$tvenv/bin/python" -m pip install -q --only-binary=:all: cmake ninja numpy pytest
  PATH="$tvenv/bin:$PATH" cmake -S "$root" -B "$root/build/py-ft-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread -DPython_EXECUTABLE="$tvenv/bin/python" >/dev/null
  PATH="$tvenv/bin:$PATH" cmake --build "$root/build/py-ft-tsan" -j "$jobs" --target _vornik_preprocessing_native_bindings
  # --capture=sys leaves the sanitizer's reports on the real standard error.
  PYTHON_GIL=0 PYTHONPATH="$root/build/py-ft-tsan" \
    TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$root/tools/tsan.supp" \
    pytest_status "$tvenv/bin/python" -m pytest -q --capture=sys -p no:cacheprovider tests/python/test_free_threading.py
fi
