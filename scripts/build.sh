#!/usr/bin/env bash
# Configures and builds one flavour: "release", "asan" (AddressSanitizer + UBSan, with
# tests) or "tsan" (ThreadSanitizer, with tests); the benchmarks are built in release
# only, where their figures mean something. Further arguments go to the build step
# (e.g. --target host_tests). Warnings are errors in the test flavours, so CI keeps
# the tree warning-free.
set -euo pipefail
flavour=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DPELMO_SANITIZE=OFF) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMO_SANITIZE=ON -DPELMO_WERROR=ON -DPELMO_BUILD_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMO_TSAN=ON -DPELMO_WERROR=ON -DPELMO_BUILD_TESTS=ON -DPELMO_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan|tsan [build arguments]" >&2; exit 2 ;;
esac
# A one-off clean build (CI) sets PELMO_FAST_CLEAN_BUILD=ON: cheaper to build once,
# dearer to rebuild after a change.
args+=(-DPELMO_FAST_CLEAN_BUILD="${PELMO_FAST_CLEAN_BUILD:-OFF}")
# Such a run splits each test program into no more shards than this machine has cores.
args+=(-DPELMO_TEST_CORES="$jobs")
# A compiler cache, when the machine has one, makes rebuilds across checkouts cheap.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${args[@]}"
cmake --build "$root/build/$flavour" -j "$jobs" "${@:2}"
