#!/usr/bin/env bash
# Install what is needed, build with AddressSanitizer + UBSan and run the whole test
# suite. A full run (no arguments) then builds every test program in the
# ThreadSanitizer flavour and runs them too; arguments go to the AddressSanitizer
# run's ctest alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" asan
# Cheaper memory handling, every check kept: a report's allocation and free stacks
# keep 10 frames instead of 30 (the bad access's own stack stays whole), freed pages
# stay mapped instead of going back to the kernel to fault in again, and a freed
# block is held back from reuse until 64 MiB more are freed instead of 256 MiB
# (a use after free is still caught while the block is held back).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:malloc_context_size=10:allocator_release_to_os_interval_ms=-1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests mostly wait on engines, sockets and timers: twice as many at a time as
# there are cores keeps the cores busy.
(cd "$root/build/asan" && ctest --output-on-failure -j "$((2 * $(nproc)))" --timeout 600 "$@")
[ $# -eq 0 ] || exit 0

"$root/scripts/build.sh" tsan --target test_programs
# The programs add their own defaults: the suppressions of tests/tsan.supp, and
# which libraries' accesses are not checked (tests/support/sanitizer_defaults.cpp).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# The test programs: the fuzz replays, the end-to-end scripts and the source checks
# run once, in the AddressSanitizer flavour above.
cd "$root/build/tsan"
ctest --output-on-failure -j "$(nproc)" --timeout 600 -E '^(e2e_|fuzz_|http_fuzz_smoke$|check_)|_NOT_BUILT$'
