#!/usr/bin/env bash
# Installs everything the module needs on a Debian machine (system packages, a
# Python 3.13 virtual environment in .venv), builds and installs the module into
# it, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential pkg-config libtbb-dev libabsl-dev libgtest-dev libgmock-dev libpcre2-dev
          clang-16 libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

find_python() {
  local c
  for c in "${PYTHON:-}" python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; assert sys.version_info[:2] >= (3, 13)' >/dev/null 2>&1; then
      echo "$c"; return 0
    fi
  done
  return 1
}
if ! py=$(find_python); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3.13 python3.13-venv python3.13-dev
  py=$(find_python) || { echo "Python 3.13 is required" >&2; exit 1; }
fi

[ -x .venv/bin/python ] || "$py" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q scikit-build-core cmake ninja numpy pytest tiktoken scikit-learn regex
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/example.py
