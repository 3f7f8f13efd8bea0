#!/usr/bin/env bash
# Installs what building and testing need, then builds and installs the module into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in g++ libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check numpy pandas pytest scikit-build-core cmake ninja
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
