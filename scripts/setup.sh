#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need, and only those that are
# missing. Does nothing (and needs no network) when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libsqlite3-dev libmbedtls-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libyaml-cpp-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  coturn
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
# The coturn package enables a system-wide TURN service; the tests start their own on loopback.
if command -v systemctl >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable --now coturn >/dev/null 2>&1 || true
fi
