#!/usr/bin/env bash
# Whole-process benchmark of the service host, with nginx serving the same fixed body as the reference
# in the same run:
#   - cold start: time from exec until GET / first answers 200
#   - idle resident memory one second after that
#   - GET / throughput and latency under wrk (2 threads, 50 connections, 10 s) on loopback
# Usage: bash bench/host_bench.sh   (installs wrk and nginx-light when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
CORVANTIS_SETUP_BENCH=1 bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTIS_BUILD_TESTS=OFF -DCORVANTIS_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target corvantis-backend startup_probe core_bench >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
port_ours=18105
port_nginx=18106
body='{"service":"corvantis-backend","status":"running","version":"0.1.0"}'
duration=${BENCH_SECONDS:-10}

echo "== cold start and idle RSS (3 runs each)"
for i in 1 2 3; do
  env -i PATH="$PATH" HOME="$work" CORVANTIS_BACKEND_PORT=$port_ours \
    build-bench/bin/startup_probe $port_ours "$PWD/build-bench/bin/corvantis-backend" 2>/dev/null | sed 's/^/ours:  /'
done

mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port_nginx;
    location = / { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx.conf"

env -i PATH="$PATH" HOME="$work" CORVANTIS_BACKEND_PORT=$port_ours build-bench/bin/corvantis-backend >/dev/null 2>&1 &
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port_ours/" >/dev/null && break; sleep 0.05; done
curl -s "http://127.0.0.1:$port_ours/"; echo
curl -s "http://127.0.0.1:$port_nginx/"; echo

echo "== GET / under wrk -t2 -c50 -d${duration}s --latency"
for target in "nginx $port_nginx" "ours $port_ours" "nginx $port_nginx" "ours $port_ours"; do
  set -- $target
  echo "-- $1"
  wrk -t2 -c50 -d"${duration}s" --latency "http://127.0.0.1:$2/" | grep -E 'Requests/sec|Latency  |50%|99%'
done

echo "== microbenchmarks"
build-bench/bin/core_bench --benchmark_min_time=0.2
