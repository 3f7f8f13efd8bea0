#!/usr/bin/env bash
# Sets everything up and runs every test: C++ (plain and under ASan/UBSan) and Python.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

run_cpp_tests() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DORNAVEX_BUILD_MODULE=OFF -DORNAVEX_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_cpp_tests build/cpp-tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_cpp_tests build/cpp-sanitize -DORNAVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
.venv/bin/python -m pytest tests/python -q
