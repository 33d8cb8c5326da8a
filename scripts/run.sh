#!/usr/bin/env bash
# Quick start: install what is needed, build a release build and run the client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/release/app/pelmo" "$@"
