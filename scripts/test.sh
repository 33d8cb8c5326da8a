#!/usr/bin/env bash
# Install what is needed, build with AddressSanitizer + UBSan and run the whole test
# suite. A full run (no arguments) then builds the ThreadSanitizer flavour of the
# test programs whose code crosses threads most (host, webui, app) and runs them
# too; arguments go to the AddressSanitizer run's ctest alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build/asan" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@")
[ $# -eq 0 ] || exit 0

tsan_programs=(host_tests webui_tests app_tests)
"$root/scripts/build.sh" tsan --target "${tsan_programs[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
# Only the three programs' cases: the other programs, the fuzz replays and the
# end-to-end scripts are not built in this flavour.
cd "$root/build/tsan"
ctest --output-on-failure -j "$(nproc)" --timeout 600 -E '^(e2e_|fuzz_|http_fuzz_smoke$)|_NOT_BUILT$'
