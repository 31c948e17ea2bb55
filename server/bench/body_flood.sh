#!/usr/bin/env bash
# What unfinished large requests make the gateway hold, and whether the callers who matter are
# still served meanwhile. Runs the release halvo-server in front of the stand-in Emby with a
# throwaway PostgreSQL and Redis, and for each shape and each COUNT in COUNTS (and the count its
# goal names, below) opens COUNT connections at once from 64 loopback addresses (127.20.0.1 on),
# each sending part of a request as fast as the gateway takes it and then nothing, and holds them
# HOLD seconds:
#   headers    a GET whose header never ends, a megabyte of it (half one field, half kilobyte
#              fields);
#   headerlimit  32,000 bytes of such a header: within the header limit (32 KiB), so each
#              connection waits, holding what it sent, until the header time limit (10 s);
#   megabyte   1,040,000 bytes of a sign-in's body (POST /v1/auth/login, no credential needed);
#   limit      8,000 bytes of it, 8,192 declared: within what the sign-in reads, so each
#              connection waits for the rest, holding what it sent;
#   analytics  130,000 bytes at a television's route that reads up to 128 KiB
#              (POST /v1/analytics/events, 131,072 declared), no credential;
#   session    the same from one television's session (bob's);
#   radarr     1,000,000 bytes of Radarr's webhook (POST /hooks/radarr, 1,048,576 declared) with
#              Radarr's token;
#   chunkline  a chunked sign-in whose first chunk-size line carries a 60,000-byte extension
#              that never ends.
# The body shapes send FRAMING bodies: "both" (half declared with Content-Length, half chunked,
# each half's fate shown), "declared" or "chunked".
# While each flood is held, four probes each make a request every 20 ms on a fresh connection:
# a member's sign-in (POST /v1/auth/login), the operator's admin write (a 12,000-byte hero policy,
# POST /admin/api/hero-policy with the admin token), Radarr's 20,000-byte webhook (its test event
# padded with spaces, with its token) and the publisher's upload (POST /admin/api/release with
# the release token, a 1.5 MiB multipart with the APK and no version: answered 400 "version must
# look like 0.1.54"). The same probes run once with no flood (calm).
# Prints, per shape and count, what became of the connections (answers by status, closed
# unanswered, still waiting), the gateway's resident memory (before, its peak while held (the
# kernel's high-water mark), at the end of the hold, and AFTER seconds after they closed, with
# what it gave back), each probe's answers by status, p50 and p99, the load average, and each
# goal met or not (again all together at the end).
# Goals (issue "what one caller can hold"):
#   600 analytics bodies without a credential: no probe answered 503, and the gateway's memory
#     grows by at most 160 MB;
#   600 of them from bob's session: no probe answered 503;
#   80 holders of Radarr's token at 1,000,000 bytes: the publisher's upload never answered 503;
#   2,000 connections with a megabyte of header: at most +200 MB;
#   6,000 chunked sign-ins with a 60 KB chunk extension: at most +200 MB;
# and at 2,000, 8,000 and, where the descriptor limit allows, 16,000 connections of each shape
# the gateway stays up and its memory comes back.
# Settings: COUNTS ("600 2000 8000 16000"; counts the descriptor limit does not allow are
# skipped, said so), SHAPES ("headers headerlimit megabyte limit analytics session radarr
# chunkline"), FRAMING (both), HOLD (20), PROBE_SECONDS (10), AFTER (15), SERVER_CPUS (2,3),
# LOAD_CPUS (6,7), BACKEND_CPUS (4,5), PROBE_CPUS (LOAD_CPUS: the probes beside the flood's
# client; cores of their own tell the gateway's delays from the client's).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
probe_cpus=${PROBE_CPUS:-$load_cpus}
backend_cpus=${BACKEND_CPUS:-4,5}
counts=${COUNTS:-600 2000 8000 16000}
shapes=${SHAPES:-headers headerlimit megabyte limit analytics session radarr chunkline}
framing=${FRAMING:-both}
hold=${HOLD:-20}
probe_seconds=${PROBE_SECONDS:-10}
after=${AFTER:-15}
ulimit -n "$(ulimit -Hn)"
# The flood's connections, and the gateway's ends of them, in processes of this limit; room
# left for the gateway's own files, its backends' connections and the probes.
most_connections=$(($(ulimit -n) - 1024))

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby hostile_load body_flood >/dev/null
probe="$build/server/bench/hostile_load"
flood="$build/server/bench/body_flood"

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
bench_pin_backends "$backend_cpus"
bench_fake_emby "$backend_cpus"
admin_token="bench admin token"
radarr_token="bench webhook token"
release_token="bench publish token"
bench_gateway "$server_cpus" HALVO_LOG_LEVEL=ERROR HALVO_TRUSTED_PROXIES=none \
  HALVO_SESSION_CACHE_TTL=1h HALVO_ADMIN_TOKEN="$admin_token" \
  HALVO_RADARR_WEBHOOK_TOKEN="$radarr_token" HALVO_RELEASE_PUBLISH_TOKEN="$release_token" \
  HALVO_PUBLIC_URL="http://127.0.0.1" HALVO_RELEASE_DIR="$tmp/releases"
gw="127.0.0.1:$gw_port"

bob=$(curl -fs -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"bob","password":"bob-password","deviceId":"bench-flood"}' | jq -r .token)
[ -n "$bob" ] && [ "$bob" != null ] || { echo "bob could not sign in" >&2; exit 1; }
signin='{"username":"alice","password":"alice-password","deviceId":"bench-probe"}'

# The probes' bodies. JSON padded with spaces stays the same JSON.
pad() { printf '%s%*s' "$1" $(($2 - ${#1})) ''; }
pad '{"pinnedItemIds":[],"primeSubtitle":"","schedules":[]}' 12000 >"$tmp/hero.json"
pad '{"movie":{"id":1,"title":"Test Title","year":1970,"releaseDate":"1970-01-01","folderPath":"C:\\testpath","tmdbId":0,"tags":["test-tag"]},"remoteMovie":{"tmdbId":1234,"imdbId":"5678","title":"Test title","year":1970},"release":{"quality":"Test Quality","qualityVersion":1,"releaseGroup":"Test Group","releaseTitle":"Test Title","indexer":"Test Indexer","size":9999999},"eventType":"Test","instanceName":"Radarr","applicationUrl":""}' \
  20000 >"$tmp/radarr.json"
boundary=bench-flood-7d1c2f0a9e4b
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="apk"; filename="halvo.apk"\r\n' "$boundary"
  printf 'Content-Type: application/vnd.android.package-archive\r\n\r\n'
  head -c 1572864 /dev/urandom
  printf '\r\n--%s--\r\n' "$boundary"
} >"$tmp/upload.bin"

# Each probe once by hand: what it is answered when nothing else runs.
check() {
  local want=$1 got
  shift
  got=$(curl -s -o "$tmp/check.out" -w '%{http_code}' "$@")
  if [ "$got" != "$want" ]; then
    echo "probe set-up: answered $got, not $want: $(head -c 300 "$tmp/check.out")" >&2
    exit 1
  fi
}
check 200 -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' -d "$signin"
check 200 -X POST "http://$gw/admin/api/hero-policy" -H "Authorization: Bearer $admin_token" \
  -H 'Content-Type: application/json' --data-binary "@$tmp/hero.json"
check 200 -X POST "http://$gw/hooks/radarr" -H "Authorization: Bearer $radarr_token" \
  -H 'Content-Type: application/json' --data-binary "@$tmp/radarr.json"
check 400 -X POST "http://$gw/admin/api/release" -H "Authorization: Bearer $release_token" \
  -H "Content-Type: multipart/form-data; boundary=$boundary" --data-binary "@$tmp/upload.bin"
grep -q 'version must look like 0.1.54' "$tmp/check.out"

# The four probes side by side for SECONDS, on the probes' cores; their lines into FILE too.
probes() {
  local seconds=$1 out=$2 p=()
  run() {
    local name=$1
    shift
    taskset -c "$probe_cpus" "$probe" probe "$gw" --method POST --seconds "$seconds" "$@" |
      sed "s/^/  $name /" >"$out.$name" &
    p+=($!)
  }
  run sign-in --path /v1/auth/login --body "$signin"
  run admin --path /admin/api/hero-policy --auth "Bearer $admin_token" --body-file "$tmp/hero.json"
  run radarr --path /hooks/radarr --auth "Bearer $radarr_token" --body-file "$tmp/radarr.json"
  run upload --path /admin/api/release --auth "Bearer $release_token" \
    --content-type "multipart/form-data; boundary=$boundary" --body-file "$tmp/upload.bin"
  wait "${p[@]}"
  cat "$out".sign-in "$out".admin "$out".radarr "$out".upload | tee "$out"
}

# A goal's verdict, said where it was judged and again at the end.
goal() {
  echo "  goal: $2"
  echo "($1) goal: $2" >>"$tmp/goals"
}

# The verdict for RUN on the probes of FILE named after it: met when none of them was answered
# 503.
no_503() {
  local run=$1 file=$2 what=$3
  shift 3
  if for n in "$@"; do grep "^  $n " "$file"; done | grep -qE '[[ ]503:'; then
    goal "$run" "no 503 for $what: NOT MET"
  else
    goal "$run" "no 503 for $what: met"
  fi
}

echo "gateway on cores $server_cpus (pid $gw_pid), flood on $load_cpus, probes on $probe_cpus," \
  "backends on $backend_cpus;" \
  "descriptors $(ulimit -n); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "calm:"
probes "$probe_seconds" "$tmp/calm"
for shape in $shapes; do
  # What it sends, and its goal: the count it is judged at, the most the gateway's memory may
  # grow by (MB), and the probes that must not be answered 503 ("all", or their names).
  args=(--framing "$framing") goal_count=0 goal_mb=0 goal_probes=()
  case $shape in
    headers)
      args=(--shape header --path /v1/home --bytes 1048576)
      goal_count=2000 goal_mb=200 ;;
    headerlimit) args=(--shape header --path /v1/home --bytes 32000) ;;
    megabyte) args+=(--path /v1/auth/login --bytes 1040000 --declared 1048576) ;;
    limit) args+=(--path /v1/auth/login --bytes 8000 --declared 8192) ;;
    analytics)
      args+=(--path /v1/analytics/events --bytes 130000 --declared 131072)
      goal_count=600 goal_mb=160 goal_probes=(all) ;;
    session)
      args+=(--path /v1/analytics/events --bytes 130000 --declared 131072
        --header "Authorization: Bearer $bob")
      goal_count=600 goal_probes=(all) ;;
    radarr)
      args+=(--path /hooks/radarr --bytes 1000000 --declared 1048576
        --header "Authorization: Bearer $radarr_token")
      goal_count=80 goal_probes=(upload) ;;
    chunkline)
      args=(--shape chunkline --path /v1/auth/login --bytes 60000)
      goal_count=6000 goal_mb=200 ;;
    *) echo "unknown shape $shape" >&2; exit 2 ;;
  esac
  for count in $(printf '%s\n' $counts $goal_count | awk '$1 > 0' | sort -nu); do
    echo
    if [ "$count" -gt "$most_connections" ]; then
      echo "($shape) $count connections: skipped, the descriptor limit ($(ulimit -n)) allows" \
        "$most_connections"
      continue
    fi
    echo "($shape) $count connections:"
    most=()
    [ "$count" -eq "$goal_count" ] && [ "$goal_mb" -gt 0 ] && most=(--most-mb "$goal_mb")
    rm -f "$tmp/ready"
    taskset -c "$load_cpus" "$flood" "$gw" "${args[@]}" --count "$count" --seconds "$hold" \
      --after "$after" --pid "$gw_pid" --ready "$tmp/ready" "${most[@]}" >"$tmp/flood.out" &
    flood_pid=$!
    while [ ! -e "$tmp/ready" ] && kill -0 "$flood_pid" 2>/dev/null; do sleep 0.1; done
    probes "$probe_seconds" "$tmp/probes"
    wait "$flood_pid"
    grep -v '^goal: ' "$tmp/flood.out" | sed 's/^/  /'
    run="$shape $count"
    { grep '^goal: ' "$tmp/flood.out" || true; } | while read -r _ verdict; do goal "$run" "$verdict"; done
    if [ "$count" -eq "$goal_count" ] && [ ${#goal_probes[@]} -gt 0 ]; then
      if [ "${goal_probes[0]}" = all ]; then
        no_503 "$run" "$tmp/probes" "any probe" sign-in admin radarr upload
      else
        no_503 "$run" "$tmp/probes" "${goal_probes[*]}" "${goal_probes[@]}"
      fi
    fi
    kill -0 "$gw_pid" 2>/dev/null || { echo "the gateway has exited" >&2; exit 1; }
    echo "  load average $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
echo
echo "goals:"
if [ -e "$tmp/goals" ]; then sed 's/^/  /' "$tmp/goals"; else echo "  none judged"; fi
