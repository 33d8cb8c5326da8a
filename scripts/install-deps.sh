#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libtorrent-rasterbar-dev
  libboost1.74-dev libboost-system1.74-dev libboost-filesystem1.74-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libcivetweb-dev civetweb
  zlib1g-dev libminizip-dev libb64-dev libssl-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libgtest-dev libgmock-dev
  # tools the tests drive
  curl python3 python3-cryptography opentracker aria2 transmission-cli ffmpeg procps xdg-utils openssl
  # access lists set on test folders (setfacl)
  acl
  # the formatting check (tests/tools/check_format.sh) pins Debian 12's clang-format 14
  clang-format
  # LLVM's linker, which the build uses where installed: faster links of the test programs
  lld
)
# Long fuzzing runs (scripts/fuzz.sh) use clang's libFuzzer; the test run does not.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
