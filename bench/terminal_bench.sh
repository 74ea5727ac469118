#!/usr/bin/env bash
# Whole-process benchmark of the terminal subsystem, with its references measured in the same run:
#   - bare drain: a program reading a pseudo-terminal directly (bench/terminal_drain.cpp)
#   - reference server: node-pty + ws, the usual web-terminal stack (bench/terminal_reference)
#   - ours: the backend's /ws/terminal
# Figures: PTY-to-WebSocket-client throughput for two commands (bytes counted until an end marker)
# with the server's CPU time per MB, keystroke echo latency through the WebSocket to `cat` in raw
# mode and back, and resident memory per idle session.
# Usage: bash bench/terminal_bench.sh   (npm installs the reference server's packages in a temp dir)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# BENCH_BUILD_DIR: an existing build directory configured with CORVANTIS_BUILD_BENCH=ON to use as it is.
build=${BENCH_BUILD_DIR:-build-term-bench}
if [ -z "${BENCH_BUILD_DIR:-}" ]; then
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTIS_BUILD_TESTS=OFF -DCORVANTIS_BUILD_BENCH=ON >/dev/null
fi
cmake --build $build -j2 --target corvantis-backend terminal_drain terminal_ws_client >/dev/null
bin=$PWD/$build/bin

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/ref"
# About 100 MiB of text lines (base64 of random bytes).
head -c 77594624 /dev/urandom | base64 -w 100 > "$work/file100m"
cp bench/terminal_reference/package.json bench/terminal_reference/server.js "$work/ref/"
(cd "$work/ref" && npm install --no-audit --no-fund --loglevel=error >/dev/null)

port_ours=18205
port_ref=18206
cmd_base64='head -c 104857600 /dev/zero | base64 -w 100'
cmd_cat="cat $work/file100m"
runs=${BENCH_RUNS:-3}
echo_count=${BENCH_KEYSTROKES:-5000}
run_env=(env -i PATH="$PATH" HOME="$work/home" SHELL=/bin/bash GITHUB_TOKEN= TERM=xterm-256color)

"${run_env[@]}" CORVANTIS_BACKEND_PORT=$port_ours "$bin/corvantis-backend" >/dev/null 2>&1 &
pid_ours=$!
"${run_env[@]}" node "$work/ref/server.js" $port_ref >/dev/null 2>&1 &
pid_ref=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port_ours/" >/dev/null && break; sleep 0.05; done
sleep 1

echo "machine: $(nproc) cores, $(uname -sr), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for command in "$cmd_base64" "$cmd_cat"; do
  echo "== throughput: $command"
  for i in $(seq "$runs"); do
    echo "drain: $("$bin/terminal_drain" "$command")"
    echo "node:  $("$bin/terminal_ws_client" throughput $port_ref /ws/terminal $pid_ref "$command")"
    echo "ours:  $("$bin/terminal_ws_client" throughput $port_ours /ws/terminal $pid_ours "$command")"
  done
done

echo "== keystroke echo through the WebSocket to cat and back ($echo_count keystrokes)"
for i in $(seq "$runs"); do
  echo "node:  $("$bin/terminal_ws_client" echo $port_ref /ws/terminal "$echo_count")"
  echo "ours:  $("$bin/terminal_ws_client" echo $port_ours /ws/terminal "$echo_count")"
done

echo "== resident memory per idle session (50 sessions)"
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
shells_rss() { ps -o rss= --ppid "$1" | awk '{s+=$1} END {print s+0}'; }
curl -s -X POST "http://127.0.0.1:$port_ours/api/cleanup" >/dev/null
for id in $(curl -s "http://127.0.0.1:$port_ours/api/sessions" | python3 -c 'import json,sys; print(" ".join(json.load(sys.stdin)["sessions"]))'); do
  curl -s -X DELETE "http://127.0.0.1:$port_ours/api/sessions/$id" >/dev/null
done
sleep 1
before=$(rss $pid_ours)
for i in $(seq 50); do
  curl -s -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$port_ours/api/sessions" >/dev/null
done
sleep 2
after=$(rss $pid_ours)
echo "ours: server $(( (after - before) / 50 )) KiB per session (RSS $before -> $after KiB), shells $(( $(shells_rss $pid_ours) / 50 )) KiB each"
