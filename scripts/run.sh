#!/usr/bin/env bash
# Builds the backend and starts it on CORVANTIS_BACKEND_HOST:CORVANTIS_BACKEND_PORT (127.0.0.1:8005).
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache hits also across checkouts in different folders (paths are hashed relative to here).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTIS_BUILD_TESTS=OFF >/dev/null
cmake --build build --target corvantis-backend
exec build/bin/corvantis-backend
