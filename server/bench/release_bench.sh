#!/usr/bin/env bash
# Measures the APK routes with a large release: a 200 MiB upload through POST /admin/api/release
# (time and the gateway's peak RSS), then downloads of that file through its signed link (MiB/s
# and peak RSS) beside nginx serving the same file, both pinned to the same cores, and prints
# the ratios. Settings: SIZE_MIB (200), DOWNLOADS (5 per server), PARALLEL (4 downloads at once
# in a second round), CORES (server cores, "0,1"), CLIENT_CORES ("2,3").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build release_server_bench

. scripts/lib/services.sh
size=${SIZE_MIB:-200}
downloads=${DOWNLOADS:-5}
parallel=${PARALLEL:-4}
cores=${CORES:-0,1}
client_cores=${CLIENT_CORES:-2,3}
bench_workspace
backends_start "$tmp"

# Peak resident memory of a process (kB).
peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }


# A release: a ZIP with its manifest and SIZE_MIB of stored random data.
python3 - "$tmp/app.apk" "$size" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("AndroidManifest.xml", "<manifest/>")
    with z.open("assets/blob.bin", "w", force_zip64=True) as f:
        for _ in range(int(sys.argv[2])):
            f.write(os.urandom(1 << 20))
PY
bytes=$(stat -c %s "$tmp/app.apk")

start_gateway() {
  local port=$1
  taskset -c "$cores" "$build/server/bench/release_server_bench" "127.0.0.1:$port" \
    "$HALVO_TEST_DATABASE_URL" "$tmp/releases" >"$tmp/gateway.out" 2>"$tmp/gateway.err" &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_for "http://127.0.0.1:$port/robots.txt"
}
stop_gateway() {
  kill "$gw_pid"
  wait "$gw_pid" 2>/dev/null || true
}

# --- upload ----------------------------------------------------------------------------------
port=$(free_port)
start_gateway "$port"
before=$(peak_kb "$gw_pid")
upload=$(taskset -c "$client_cores" curl -sS -o "$tmp/published.json" -w '%{http_code} %{time_total}' \
  -H "Authorization: Bearer bench-publish-token" -F version=1.0.0 -F mandatory=false \
  -F "apk=@$tmp/app.apk" "http://127.0.0.1:$port/admin/api/release")
read -r code seconds <<<"$upload"
[ "$code" = 201 ] || { echo "upload answered $code: $(cat "$tmp/published.json")" >&2; exit 1; }
up_peak=$(peak_kb "$gw_pid")
stop_gateway

# --- downloads -------------------------------------------------------------------------------
port=$(free_port)
start_gateway "$port"
path=$(sed -n 's/^path //p' "$tmp/gateway.out")
gw_url="http://127.0.0.1:$port$path"
gw_before=$(peak_kb "$gw_pid")

mkdir -p "$tmp/nginx"
bench_nginx "$cores" "$tmp/releases" "sendfile on;"
ngx_url="http://127.0.0.1:$nginx_port/halvo-1.0.0.apk"
wait_for "$ngx_url" -r 0-0

# MiB/s of DOWNLOADS sequential whole-file downloads (the mean), checking the length.
sequential() {
  local url=$1 total=0 t
  for _ in $(seq "$downloads"); do
    read -r got t < <(taskset -c "$client_cores" curl -sS -o /dev/null -w '%{size_download} %{time_total}\n' "$url")
    [ "$got" = "$bytes" ] || { echo "short download from $url: $got of $bytes" >&2; exit 1; }
    total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
  done
  awk -v n="$downloads" -v b="$bytes" -v t="$total" 'BEGIN { printf "%.0f", n * b / 1048576 / t }'
}
# MiB/s of PARALLEL downloads at once (all bytes over the wall time).
concurrent() {
  local url=$1 t0 t1
  t0=$(date +%s.%N)
  for _ in $(seq "$parallel"); do
    taskset -c "$client_cores" curl -sS -o /dev/null "$url" &
  done
  wait
  t1=$(date +%s.%N)
  awk -v n="$parallel" -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.0f", n * b / 1048576 / (z - a) }'
}

gw_seq=$(sequential "$gw_url")
ngx_seq=$(sequential "$ngx_url")
gw_par=$(concurrent "$gw_url")
ngx_par=$(concurrent "$ngx_url")
gw_peak=$(peak_kb "$gw_pid")
ngx_peak=0
for w in $(pgrep -P "$(cat "$tmp/nginx/nginx.pid")"); do
  ngx_peak=$((ngx_peak + $(peak_kb "$w")))
done
ngx_peak=$((ngx_peak + $(peak_kb "$(cat "$tmp/nginx/nginx.pid")")))

echo "file: $(mib "$bytes") MiB; servers on cores $cores, clients on $client_cores"
echo "upload through the gateway: ${seconds}s ($(awk -v b="$bytes" -v t="$seconds" 'BEGIN { printf "%.0f", b / 1048576 / t }') MiB/s), peak RSS $((before / 1024)) MiB before, $((up_peak / 1024)) MiB after"
echo "download, one at a time:   gateway ${gw_seq} MiB/s, nginx ${ngx_seq} MiB/s, ratio $(awk -v a="$gw_seq" -v b="$ngx_seq" 'BEGIN { printf "%.2f", a / b }')"
echo "download, ${parallel} at once:      gateway ${gw_par} MiB/s, nginx ${ngx_par} MiB/s, ratio $(awk -v a="$gw_par" -v b="$ngx_par" 'BEGIN { printf "%.2f", a / b }')"
echo "peak RSS over the downloads: gateway $((gw_before / 1024)) MiB before, $((gw_peak / 1024)) MiB after; nginx (master and workers) $((ngx_peak / 1024)) MiB"
