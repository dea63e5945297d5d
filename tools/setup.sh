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

# Python 3.13 or newer: $PYTHON if set, else the first suitable interpreter on
# the PATH, then under pyenv's root, then in the usual install folders.
find_python() {
  local candidates=() c root
  [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
  candidates+=(python3.13 python3.14 python3.15 python3)
  if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
    candidates+=("$root"/versions/3.1[3-9]*/bin/python3)
  fi
  candidates+=(/usr/local/bin/python3.1[3-9] /usr/bin/python3.1[3-9])
  for c in "${candidates[@]}"; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; assert sys.version_info[:2] >= (3, 13)' >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}
if ! py=$(find_python); then
  # Debian releases from 13 on package it; older ones need pyenv or a python.org build.
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  if apt-cache show python3.13 >/dev/null 2>&1; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3.13 python3.13-venv python3.13-dev
  fi
  if ! py=$(find_python); then
    echo "Python 3.13 or newer (with its venv module and headers) is required and none was found." >&2
    echo "Install it (for example 'pyenv install 3.13', or Debian 13's python3.13, python3.13-venv" >&2
    echo "and python3.13-dev), or point PYTHON at it: PYTHON=/path/to/python3.13 bash tools/setup.sh" >&2
    exit 1
  fi
fi

[ -x .venv/bin/python ] || "$py" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q scikit-build-core cmake ninja numpy pytest tiktoken scikit-learn regex
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/example.py
