#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need. Safe to run again:
# packages already present are skipped without touching the network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  clang libclang-rt-14-dev  # the fuzzing harnesses (libFuzzer)
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3
  libcurl4-openssl-dev libssl-dev ca-certificates openssl
  zlib1g-dev libzip-dev libexpat1-dev libpcre2-dev libutf8proc-dev poppler-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev
  dbus gnome-keyring  # a private session bus and keyring daemon for the keyring tests
  bash zsh curl procps nodejs
)
if [ "${CORVANTIS_SETUP_BENCH:-}" = 1 ]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
