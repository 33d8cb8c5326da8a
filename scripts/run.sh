#!/usr/bin/env bash
# Quick start: install what is needed, build the client alone (release) and run it.
# Arguments go to the client (e.g. /LOGLEVEL info, a .torrent file or a magnet link).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release --target pelmo
exec "$root/build/release/app/pelmo" "$@"
