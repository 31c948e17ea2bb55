#!/usr/bin/env bash
# The CPU instructions the HTTP engine spends on one connection, counted by callgrind, exact
# enough to compare two commits: server/bench/conn_cost.sh [COMMIT].
#
# Without COMMIT it measures the working tree (http_server_bench of the release benchmark build,
# build/bench); with one, http_server_bench of that commit, built in a git worktree of its own
# (detached, $WORKTREES/<short sha>, default /work/wt beside this checkout; its build directory
# inside it) and kept for the next run. The client always comes from this script, so an old
# commit needs nothing of it.
#
# http_server_bench (a trivial handler on the engine) runs under callgrind; one client opens
# connections one after another, each waiting for the server's end of the one before:
#   - get: GET / with "Connection: close": connect, send the request, read the answer to its end,
#     close;
#   - bare: no request: connect, close the sending side, read the server's close, close.
# Two more kinds count the instructions of one request on a kept connection (the figures are
# then per request), one request after another, each waiting for the answer to the one before:
#   - request: GET / on http_server_bench;
#   - authed: a television's GET /v1/bench on api_server_bench, the gateway's own pipeline
#     (request log line, session layer and its door, update gate) with its session copy in memory,
#     against a throwaway PostgreSQL and Redis started for the run.
# Each figure is (I(N2) - I(N1)) / (N2 - N1) for the total instruction counts I of two runs of
# N1 = WARM and N2 = WARM + CONNECTIONS connections: start-up, shutdown and the first
# connections' one-off costs (lazy symbol binding, the first allocations) cancel. The server
# runs pinned to SERVER_CORE, the client to CLIENT_CORE; counts move only with how the engine's
# threads happen to take turns, so ROUNDS pairs of runs give the spread.
#
# Then, for the median round, the functions taking the most instructions of their own per
# connection (the difference of the two runs' profiles, callgrind_annotate): the first TOP of
# each kind of connection. With OUT set, that folder keeps the callgrind profiles of that round
# (MODE.N.out, MODE get or bare, for callgrind_annotate) and every function's figures (get.self,
# get.inclusive, bare.self, bare.inclusive: instructions per connection, a tab, the function), so
# that two commits' tables can be joined.
# Settings: MODES ("get bare"; any of get, bare, request, authed), WARM (200), CONNECTIONS (1000:
# connections, or requests), ROUNDS (3), SERVER_CORE (2), CLIENT_CORE (3), TOP (15), OUT (unset),
# WORKTREES. A commit's api_server_bench must take the same arguments (listen address, database
# URL, Redis URL).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
. scripts/lib/services.sh

modes=${MODES:-get bare}
warm=${WARM:-200}
conns=${CONNECTIONS:-1000}
rounds=${ROUNDS:-3}
server_core=${SERVER_CORE:-2}
client_core=${CLIENT_CORE:-3}
top=${TOP:-15}

targets=(http_server_bench)
[[ " $modes " == *" authed "* ]] && targets+=(api_server_bench)
if [ $# -eq 0 ]; then
  for t in "${targets[@]}"; do bench_build "$t"; done
  [[ $build == /* ]] || build=$root/$build
  what="the working tree"
else
  sha=$(git rev-parse --verify --quiet "$1^{commit}") || {
    echo "conn_cost.sh: not a commit: $1" >&2
    exit 2
  }
  short=$(git rev-parse --short "$sha")
  wt=${WORKTREES:-$(dirname "$root")/wt}/$short
  if [ -e "$wt" ]; then
    if [ "$(git -C "$wt" rev-parse HEAD 2>/dev/null)" != "$sha" ]; then
      echo "conn_cost.sh: $wt exists and is not a worktree at $short" >&2
      exit 2
    fi
  else
    mkdir -p "$(dirname "$wt")"
    git worktree add --quiet --detach "$wt" "$sha"
  fi
  scripts/deps
  for t in "${targets[@]}"; do (cd "$wt" && HALVO_BENCH_BUILD_DIR=build/bench bench_build "$t"); done
  build=$wt/build/bench
  what="commit $short"
fi
server=$build/server/bench/http_server_bench

bench_workspace
if [[ " $modes " == *" authed "* ]]; then
  backends_start "$tmp"
  bench_pin_backends "$client_core"
fi

# The client: MODE "get" or "bare", N connections one after another to HOST:PORT; "request" or
# "authed", N requests one after another on one connection.
client='
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
mode, n = sys.argv[2], int(sys.argv[3])
if mode in ("request", "authed"):
    path, auth, want = b"/", b"", b"HTTP/1.1 200 "
    if mode == "authed":
        path, auth, want = b"/v1/bench", b"Authorization: Bearer bench-token\r\n", b"HTTP/1.1 204 "
    request = b"GET " + path + b" HTTP/1.1\r\nHost: bench\r\n" + auth + b"\r\n"
    with socket.create_connection((host, int(port)), timeout=30) as s:
        buf = b""
        for i in range(n):
            s.sendall(request)
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(want):
                sys.exit("conn_cost client: request %d answered %r" % (i, head[:80]))
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(buf) < length:
                buf += s.recv(65536)
            buf = buf[length:]
    sys.exit(0)
request = b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
for i in range(n):
    with socket.create_connection((host, int(port)), timeout=30) as s:
        if mode == "get":
            s.sendall(request)
        else:
            s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    if (mode == "get") != answer.startswith(b"HTTP/1.1 200 "):
        sys.exit("conn_cost client: connection %d answered %r" % (i, answer[:80]))
'

# One run of N connections of MODE: sets $total to its instruction count, and leaves the profile
# in $tmp/MODE.N.ROUND.out.
count() {
  local mode=$1 n=$2 round=$3
  local out=$tmp/$mode.$n.$round port pid
  port=$(free_port)
  local run=("$server" "127.0.0.1:$port")
  [ "$mode" = authed ] &&
    run=("$build/server/bench/api_server_bench" "127.0.0.1:$port" "$HALVO_TEST_DATABASE_URL"
      "$HALVO_TEST_REDIS_URL")
  taskset -c "$server_core" valgrind --tool=callgrind --callgrind-out-file="$out.out" \
    "${run[@]}" >"$out.stdout" 2>"$out.log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    grep -q '^listening on' "$out.stdout" "$out.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^listening on' "$out.stdout" "$out.log"; then
    echo "conn_cost.sh: ${run[0]##*/} did not start under callgrind:" >&2
    cat "$out.log" >&2
    exit 1
  fi
  taskset -c "$client_core" python3 -c "$client" "127.0.0.1:$port" "$mode" "$n"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "conn_cost.sh: ${run[0]##*/} ended with status $status:" >&2
    cat "$out.log" >&2
    exit 1
  fi
  total=$(awk '/^totals:/ { print $2 }' "$out.out")
}

# Every function's instructions per connection, its own (KIND no) or with its callees (yes):
# the second profile's less the first's, over N connections, largest first. Functions are named
# without their source file and binary, so that two builds' tables join.
functions() {
  local kind=$1 first=$2 second=$3 n=$4 f
  for f in "$first" "$second"; do
    callgrind_annotate --threshold=100 --inclusive="$kind" "$f"
    echo "--- end of profile"
  done | awk -v n="$n" '
    /^--- end of profile/ { second = 1; next }
    /^ *[0-9,]+ \( *[0-9.]+%\)  / && !/PROGRAM TOTALS/ {
      count = $1
      gsub(",", "", count)
      name = $0
      sub(/^ *[0-9,]+ \( *[0-9.]+%\)  /, "", name)
      sub(/ \[[^]]*\]$/, "", name)
      sub(/^(\?\?\?|[^ :]+\.[A-Za-z]+):/, "", name)
      by[name] += second ? count : -count
    }
    END { for (name in by) if (by[name] / n >= 0.5 || by[name] / n <= -0.5)
            printf "%.0f\t%s\n", by[name] / n, name }' | sort -t$'\t' -k1,1nr
}

echo "$what: $build/server/bench"
echo "server under callgrind on core $server_core, client on core $client_core;" \
  "per connection (or request): (I($((warm + conns))) - I($warm)) / $conns, $rounds rounds"
for mode in $modes; do
  figures=()
  for ((r = 1; r <= rounds; r++)); do
    count "$mode" "$warm" "$r"
    first=$total
    count "$mode" "$((warm + conns))" "$r"
    second=$total
    figures+=("$(awk -v a="$first" -v b="$second" -v n="$conns" 'BEGIN { printf "%.0f", (b - a) / n }') $r")
  done
  # The median round, and the spread over all of them.
  read -r median mid lo hi < <(printf '%s\n' "${figures[@]}" | sort -n |
    awk '{ f[NR] = $1; r[NR] = $2 } END { m = int((NR + 1) / 2); print f[m], r[m], f[1], f[NR] }')
  case $mode in
    get) title="GET / with Connection: close" unit=connection ;;
    bare) title="connect and close, no request" unit=connection ;;
    request) title="GET / on a kept connection" unit=request ;;
    authed) title="GET /v1/bench, a television's" unit=request ;;
  esac
  printf '%-30s instructions per %s: median %s, runs %s, spread %s\n' "$title" "$unit" \
    "$median" "$(printf '%s\n' "${figures[@]}" | cut -d' ' -f1 | paste -sd' ')" \
    "$((hi - lo))"
  functions no "$tmp/$mode.$warm.$mid.out" "$tmp/$mode.$((warm + conns)).$mid.out" "$conns" \
    >"$tmp/$mode.self"
  functions yes "$tmp/$mode.$warm.$mid.out" "$tmp/$mode.$((warm + conns)).$mid.out" "$conns" \
    >"$tmp/$mode.inclusive"
  if [ "$top" -gt 0 ]; then
    echo "  the first $top functions by their own instructions per connection:"
    head -n "$top" "$tmp/$mode.self" | awk -F'\t' '{ printf "  %7s  %s\n", $1, substr($2, 1, 110) }'
  fi
  if [ -n "${OUT:-}" ]; then
    mkdir -p "$OUT"
    cp "$tmp/$mode.self" "$tmp/$mode.inclusive" "$OUT/"
    cp "$tmp/$mode.$warm.$mid.out" "$OUT/$mode.$warm.out"
    cp "$tmp/$mode.$((warm + conns)).$mid.out" "$OUT/$mode.$((warm + conns)).out"
  fi
done
