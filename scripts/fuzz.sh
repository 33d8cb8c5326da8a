#!/usr/bin/env bash
# Long fuzzing runs with libFuzzer: builds build/fuzz with clang (ASan + UBSan) and
# runs one fuzz target, starting from its committed corpus. New inputs go to
# build/fuzz/corpus-<target>; a failing input is written as crash-* into build/fuzz.
# Copy each failing input into tests/fuzz/corpus/<target>/ once it is mended, so the
# test run replays it.
#   scripts/fuzz.sh <target> [seconds]    (targets: see tests/fuzz/CMakeLists.txt)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: $0 <target> [seconds]}
seconds=${2:-600}
"$root/scripts/install-deps.sh" fuzz
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMO_SANITIZE=ON -DPELMO_LIBFUZZER=ON
  -DPELMO_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build/fuzz" -G Ninja "${args[@]}"
cmake --build "$root/build/fuzz" --target "$target"
work="$root/build/fuzz/corpus-$target"
mkdir -p "$work"
cd "$root/build/fuzz"
"./tests/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  "$work" "$root/tests/fuzz/corpus/$target"
