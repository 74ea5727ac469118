#!/usr/bin/env bash
# Builds everything and runs every test: the full suite, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzzing harness briefly on its seeds (a
# harness that no longer builds or fails on its corpus fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache hits also across checkouts in different folders (paths are hashed relative to here).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
bash scripts/setup.sh
jobs=$(nproc)

# The reference MCP servers the MCP tests run against, installed from their lockfile; again only when
# the lockfile changed since the last install.
mcp_servers=tests/mcp_servers
mcp_stamp="$mcp_servers/node_modules/.installed-lock.sha256"
mcp_lock_hash=$(sha256sum "$mcp_servers/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$mcp_stamp" 2>/dev/null)" != "$mcp_lock_hash" ]; then
  npm ci --prefix "$mcp_servers" --no-audit --no-fund
  echo "$mcp_lock_hash" >"$mcp_stamp"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTIS_BUILD_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error

# -O1, the level the sanitizers are designed for, compiles in two thirds of the time of -O2.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCORVANTIS_SANITIZE=ON -DCORVANTIS_BUILD_TESTS=ON
cmake --build build-asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure --no-tests=error

bash scripts/fuzz.sh --smoke
