#!/usr/bin/env bash
# The gateway under hostile load: what a health probe and a signed-in television see while a
# backend is frozen or a client misbehaves, each beside the same probes in a calm run. Runs the
# release halvo-server in front of the stand-in Emby (images of IMAGE_BYTES from memory) with a
# throwaway PostgreSQL and Redis, and prints for each part the probes of GET /healthz and of
# GET /v1/auth/session (a route served from the session copy in Redis): answers by status, p50,
# p99, max, and the gateway's largest thread count against its pool limit:
#   (a) PostgreSQL frozen (SIGSTOP of every PostgreSQL process) for FREEZE seconds under
#       SEARCHERS concurrent searches (wrk), beside the same searches with PostgreSQL running;
#   (b) one client holding UNREAD requests for a large image that it never reads, beside no load;
#   (c) Redis frozen (SIGSTOP) for REDIS_FREEZE seconds under 16 televisions (16 connections,
#       each request with one of 16 signed-in tokens) calling GET /v1/auth/session, beside the
#       same load with Redis running: throughput, p99 and their ratio; meanwhile 4 other
#       televisions sign out and 2 new ones sign in;
#   (d) 64 requests at once with a 1 MiB Cookie header: the gateway's peak RSS above idle;
#   (e) FRESH_CLIENTS televisions making requests at full rate for FRESH_SECONDS, each request on
#       a connection of its own (connect, send, read the answer, close), on routes that wait on
#       PostgreSQL (recording and reading the search history, the device list), on the session
#       and on Emby (an item page): the answers 499, 5xx or none (goal 0), beside the same
#       requests on keep-alive connections (calm).
#   (g) credential guessing on this gateway, which trusts no proxy (HALVO_TRUSTED_PROXIES=none):
#       one client at 127.0.0.2 guessing the admin token and the Radarr webhook token at full
#       speed for GUESS_SECONDS, naming a new X-Forwarded-For address with every guess (it is
#       throttled as the one address it is: 10 answers 401, the rest 429); then, for
#       SIGNIN_SECONDS, wrong passwords for alice at full speed from 127.0.0.2 while alice's own
#       television at 127.0.0.3 signs in with her right password every second (every one 200).
#   (h) a flood of wrong passwords from many addresses: FLOOD_CLIENTS clients at full speed for
#       FLOOD_SECONDS, each connection from a loopback address of its own (ten attempts each,
#       what the throttle lets one address try in a minute; each of a /24 of its own from
#       127.10.0.1 on, as the throttle counts at most 32 addresses of one network apart), each
#       attempt for another user name, so Emby judges them; meanwhile alice signs in on a new
#       television from 127.0.0.3 every 2 s, and a television reads GET /v1/search/history every
#       20 ms.
#       Reports answered vs recorded: the judged attempts (401) against their sign-in records
#       and their "auth.login_failed" events, and alice's sign-ins (200) against their records
#       and "device.registered" events; and the read's p99 during the flood beside calm.
#   (i) holders of a door's credential trickling their bodies: TRICKLERS connections posting to
#       /hooks/radarr with Radarr's right token and ADMIN_TRICKLERS posting to
#       /admin/api/update-policy with the admin token (chunked), each body sent a byte every
#       10 s, for TRICKLE_SECONDS; meanwhile probes of the installer page, /readyz and the
#       operator's /admin/api/status, and a new television signing in every 2 s.
#   (j) a door's usual source through a burst of proofs from new networks, on a second gateway
#       that believes the loopback proxy's X-Forwarded-For (as behind a reverse proxy): Radarr
#       proves its token at its usual address, then its token is proven from PROOFS new /24s,
#       then WRONG_TOKENS wrong tokens come from as many other /24s (more than the door's table
#       holds); Radarr at its usual address is answered 200 throughout, a stranger's right token
#       429 (the table is full).
#   (k) the time of a refusal against the token sent: from 127.0.0.5, locked out at Radarr's
#       door, PAIRS_COUNT pairs of a right and a wrong token in random order on one connection;
#       the share of pairs whose right token was answered sooner, and its interval for a fair
#       coin. The wrong token is as long as the right one (its last letter differs), so that the
#       pair differs in the token's rightness alone, not in bytes to read and copy.
# After each part it checks that nothing was lost: the sessions, sign-in records, sign-in and
# sign-out audit events and pending revocations are what the requests were told (a sign-out
# answered 204 leaves no session and its token answers 401 once Redis is back; a sign-in
# answered 200 leaves its session, record and event; every other token still opens its session).
# Goals (issue "hostile load"): both p99s under 100 ms in (a) and (b), no more threads than the
# pool's limit, (c) at least half the calm throughput with a p99 under 1 s, (d) under 200 MB,
# (e) no request of a client still waiting abandoned or failed, (g) 10 wrong tokens a minute
# per door and every sign-in of the member answered 200, (h) every judged attempt recorded,
# every sign-in and new device recorded, and the read's p99 within 2x of calm, (i) every probe
# and sign-in answered 200 while the bodies trickle, (j) Radarr at its usual address answered
# 200 every time, (k) the right token answered sooner in a share within the fair coin's interval.
# The gateway's pool runs at most 1,024 handlers; a request beyond that is answered 503 at once,
# and /healthz is answered by the engine itself, whatever the handlers are doing.
# Settings: PARTS ("a b c d e g h i j k"), SERVER_CPUS (2,3), LOAD_CPUS (6,7), BACKEND_CPUS (4,5),
# SEARCHERS (1500), FREEZE (30), UNREAD (1100), IMAGE_BYTES (4194304), PROBE_SECONDS (FREEZE),
# REDIS_FREEZE (20), FRESH_CLIENTS (16), FRESH_SECONDS (30), GUESS_SECONDS (10),
# SIGNIN_SECONDS (70), FLOOD_CLIENTS (64), FLOOD_SECONDS (30), TRICKLERS (1100),
# ADMIN_TRICKLERS (100), TRICKLE_SECONDS (20), PROOFS (200000), WRONG_TOKENS (70000),
# PAIRS_COUNT (20000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
searchers=${SEARCHERS:-1500}
freeze=${FREEZE:-30}
unread=${UNREAD:-1100}
image_bytes=${IMAGE_BYTES:-4194304}
probe_seconds=${PROBE_SECONDS:-$freeze}
redis_freeze=${REDIS_FREEZE:-20}
fresh_clients=${FRESH_CLIENTS:-16}
fresh_seconds=${FRESH_SECONDS:-30}
guess_seconds=${GUESS_SECONDS:-10}
signin_seconds=${SIGNIN_SECONDS:-70}
flood_clients=${FLOOD_CLIENTS:-64}
flood_seconds=${FLOOD_SECONDS:-30}
tricklers=${TRICKLERS:-1100}
admin_tricklers=${ADMIN_TRICKLERS:-100}
trickle_seconds=${TRICKLE_SECONDS:-20}
proofs=${PROOFS:-200000}
wrong_tokens=${WRONG_TOKENS:-70000}
pairs_count=${PAIRS_COUNT:-20000}
parts=" ${PARTS:-a b c d e g h i j k} "
part() { [[ $parts == *" $1 "* ]]; }
ulimit -n "$(ulimit -Hn)"

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby hostile_load >/dev/null
tool="$build/server/bench/hostile_load"

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
bench_pin_backends "$backend_cpus"

bench_fake_emby "$backend_cpus" --image-bytes "$image_bytes"
bench_gateway "$server_cpus" HALVO_ADMIN_TOKEN="bench admin token" HALVO_LOG_LEVEL=ERROR \
  HALVO_SESSION_CACHE_TTL=1h HALVO_TRUSTED_PROXIES=none HALVO_RADARR_WEBHOOK_TOKEN="bench webhook token" \
  HALVO_RELEASE_PUBLISH_TOKEN="bench publish token" HALVO_PUBLIC_URL="http://127.0.0.1"
gw="127.0.0.1:$gw_port"

# Signs a television in (from the local address FROM when given); prints "<status> <token>".
sign_in() {
  local out from=()
  [ -n "${2:-}" ] && from=(--interface "$2")
  out=$(curl -s -w '\n%{http_code}' "${from[@]}" -X POST "http://$gw/v1/auth/login" \
    -H 'Content-Type: application/json' \
    -d "{\"username\":\"alice\",\"password\":\"alice-password\",\"deviceId\":\"$1\"}")
  echo "$(tail -n 1 <<<"$out") $(head -n 1 <<<"$out" | jq -r '.token // ""' 2>/dev/null)"
}
# What the requests were told, checked by ledger: tokens that must open their session, tokens
# signed out, and how many sign-ins and sign-outs were answered as done.
live=()
gone=()
signed_in=0
signed_out=0
for n in $(seq 1 20); do
  read -r code tok < <(sign_in "bench-tv-$n")
  [ "$code" = 200 ] || { echo "sign-in of bench-tv-$n answered $code" >&2; exit 1; }
  live+=("$tok")
  signed_in=$((signed_in + 1))
done
token=${live[0]}
auth="Bearer $token"
curl -fs -H "Authorization: $auth" "http://$gw/v1/auth/session" >/dev/null
item=$(curl -fs -H "Authorization: $auth" "http://$gw/v1/search?q=the" |
  jq -r '.items[] | select(.ImageTags.Primary != null) | .Id' | head -n 1)
image="/v1/images/$item/primary"

threads() { awk '/^Threads:/ { print $2 }' "/proc/$gw_pid/status"; }
sql() { psql -qtA "$HALVO_TEST_DATABASE_URL" -c "$1"; }
session_status() {
  curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $1" "http://$gw/v1/auth/session"
}
# Nothing lost: what is stored is what the requests of the run were told.
ledger() {
  local problems=() t
  # Audit events are written beside the answer, revocations retried every second once Redis
  # is back: give them a moment.
  sleep 2
  for _ in $(seq 20); do
    [ "$(sql "SELECT count(*) FROM pending_revocations")" = 0 ] && break
    sleep 0.5
  done
  local sessions records logins logouts pending
  sessions=$(sql "SELECT count(*) FROM sessions")
  records=$(sql "SELECT count(*) FROM login_events WHERE success")
  # A device's first sign-in is announced as its registration.
  logins=$(sql "SELECT count(*) FROM admin_events WHERE type IN ('auth.login', 'device.registered')")
  logouts=$(sql "SELECT count(*) FROM admin_events WHERE type = 'auth.logout'")
  pending=$(sql "SELECT count(*) FROM pending_revocations")
  [ "$sessions" = "${#live[@]}" ] || problems+=("sessions $sessions, told ${#live[@]}")
  [ "$records" = "$signed_in" ] || problems+=("sign-in records $records, told $signed_in")
  [ "$logins" = "$signed_in" ] || problems+=("sign-in events $logins, told $signed_in")
  [ "$logouts" = "$signed_out" ] || problems+=("sign-out events $logouts, told $signed_out")
  [ "$pending" = 0 ] || problems+=("$pending revocations still pending")
  local opened=0 refused=0
  for t in "${live[@]}"; do
    [ "$(session_status "$t")" = 200 ] && opened=$((opened + 1)) || problems+=("a live token was refused")
  done
  for t in "${gone[@]}"; do
    [ "$(session_status "$t")" = 401 ] && refused=$((refused + 1)) || problems+=("a signed-out token still opens")
  done
  echo "nothing lost? sessions $sessions, sign-in records $records, sign-in events $logins, sign-out events $logouts, pending revocations $pending; $opened live tokens open, $refused signed-out tokens refused: ${problems[*]:-ok}"
}
# The two probes side by side for SECONDS, on the load generators' cores.
probes() {
  local seconds=$1
  taskset -c "$load_cpus" "$tool" probe "$gw" --path /healthz --seconds "$seconds" --pid "$gw_pid" &
  local a=$!
  taskset -c "$load_cpus" "$tool" probe "$gw" --path /v1/auth/session --auth "$auth" \
    --seconds "$seconds" --pid "$gw_pid" &
  local b=$!
  wait "$a" "$b"
}
pg_pids() {
  local master
  master=$(head -n 1 "$tmp/pg/postmaster.pid")
  echo "$master" $(pgrep -P "$master" || true)
}

echo "gateway on cores $server_cpus, load on $load_cpus, PostgreSQL, Redis and the stand-in Emby on $backend_cpus"
echo "pool limit: 1024 handlers (/healthz answered by the engine itself); gateway threads at idle: $(threads)"
ledger

if part a; then
  cat >"$tmp/search.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/v1/search?q=t" .. (n % 5000))
end
LUA
  search() {
    taskset -c "$load_cpus" wrk -t 2 -c "$searchers" -d "$1" --timeout 60s --latency \
      -H "Authorization: $auth" -s "$tmp/search.lua" "http://$gw" >"$tmp/wrk.out" 2>&1 &
    wrk_pid=$!
  }
  search_summary() {
    awk '/Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF } /Socket errors/ { err = $0 }
         END { printf "searches: %s req/s, non-2xx %d %s\n", rps, bad + 0, err }' "$tmp/wrk.out"
  }
  echo
  echo "(a) $searchers concurrent searches, PostgreSQL running (calm):"
  search "$((probe_seconds + 5))s"
  sleep 3
  probes "$probe_seconds"
  wait "$wrk_pid" || true
  search_summary
  sleep 3
  echo "(a) $searchers concurrent searches, PostgreSQL frozen for ${freeze}s:"
  search "$((freeze + 10))s"
  sleep 3
  frozen=$(pg_pids)
  kill -STOP $frozen
  probes "$probe_seconds"
  kill -CONT $frozen
  wait "$wrk_pid" || true
  search_summary
  echo "gateway threads after: $(threads)"
  sleep 5
  ledger
fi

if part b; then
  echo
  echo "(b) no load (calm):"
  probes "$probe_seconds"
  echo "(b) one client holding $unread requests for a $image_bytes-byte image, never reading:"
  taskset -c "$load_cpus" "$tool" unread "$gw" --path "$image" --auth "$auth" --count "$unread" \
    --seconds "$((probe_seconds + 10))" &
  unread_pid=$!
  sleep 5
  probes "$probe_seconds"
  wait "$unread_pid" || true
  echo "gateway threads after: $(threads)"
  sleep 5
  ledger
fi

if part c; then
  echo
  tv_lua() {
    {
      printf 'local tokens = {'
      printf '"%s",' "$@"
      printf '}\nlocal n = 0\nrequest = function()\n  n = n + 1\n'
      printf '  return wrk.format("GET", "/v1/auth/session", {["Authorization"] = "Bearer " .. tokens[n %% #tokens + 1]})\nend\n'
    } >"$tmp/tv.lua"
  }
  tv_lua "${live[@]:0:16}"
  tv_load() {
    taskset -c "$load_cpus" wrk -t 2 -c 16 -d "$1" --timeout 10s --latency -s "$tmp/tv.lua" \
      "http://$gw" | awk '/Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = $2 } /Non-2xx/ { bad = $NF }
                          END { print rps, p99, bad + 0 }'
  }
  read -r calm_rps calm_p99 calm_bad < <(tv_load "${redis_freeze}s")
  redis_pid=$(cat "$tmp/redis/redis.pid")
  kill -STOP "$redis_pid"
  tv_load "${redis_freeze}s" >"$tmp/frozen.out" &
  load_pid=$!
  sleep 2
  # Four televisions sign out and two sign in while Redis is frozen.
  logout_codes=()
  for n in 17 18 19 20; do
    t=${live[$((n - 1))]}
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $t" \
      "http://$gw/v1/auth/logout")
    logout_codes+=("$code")
    # 202: signed out, its Redis copy deleted in the background.
    if [ "$code" = 204 ] || [ "$code" = 202 ]; then gone+=("$t"); signed_out=$((signed_out + 1)); fi
  done
  login_codes=()
  for n in 21 22; do
    read -r code tok < <(sign_in "bench-tv-$n")
    login_codes+=("$code")
    if [ "$code" = 200 ]; then live+=("$tok"); signed_in=$((signed_in + 1)); fi
  done
  still=()
  for t in "${live[@]}"; do
    keep=1
    for g in "${gone[@]}"; do [ "$t" = "$g" ] && keep=0; done
    [ "$keep" = 1 ] && still+=("$t")
  done
  live=("${still[@]}")
  wait "$load_pid" || true
  kill -CONT "$redis_pid"
  read -r frozen_rps frozen_p99 frozen_bad <"$tmp/frozen.out"
  echo "(c) 16 televisions on GET /v1/auth/session, Redis running (calm): ${calm_rps} requests/s, p99 ${calm_p99} (non-2xx: ${calm_bad})"
  echo "(c) the same, Redis frozen for ${redis_freeze}s:                  ${frozen_rps} requests/s, p99 ${frozen_p99} (non-2xx: ${frozen_bad})"
  awk -v f="$frozen_rps" -v c="$calm_rps" \
    'BEGIN { printf "(c) frozen / calm: %.2f (goal: at least 0.50; p99 goal: under 1 s)\n", f / c }'
  echo "(c) while frozen: sign-outs answered ${logout_codes[*]}, sign-ins answered ${login_codes[*]}"
  echo "gateway threads after: $(threads)"
  ledger
fi

if part d; then
  echo
  echo "(d) 64 requests at once with a 1 MiB Cookie header (GET /admin/api/hero/search, which reads the console cookie):"
  taskset -c "$load_cpus" "$tool" cookies "$gw" --path /admin/api/hero/search --pid "$gw_pid" \
    --count 64 --bytes 1048576
  ledger
fi

if part e; then
  echo
  printf '%s\n' 'POST /v1/search/history {"query":"garden"}' 'GET /v1/search/history' \
    'GET /v1/auth/devices' 'GET /v1/auth/session' "GET /v1/items/$item" >"$tmp/fresh.routes"
  echo "(e) $fresh_clients televisions at full rate for ${fresh_seconds}s, keep-alive (calm):"
  taskset -c "$load_cpus" "$tool" fresh "$gw" --routes "$tmp/fresh.routes" --auth "$auth" \
    --clients "$fresh_clients" --seconds "$fresh_seconds" --keep-alive 1
  echo "(e) the same, one connection per request:"
  taskset -c "$load_cpus" "$tool" fresh "$gw" --routes "$tmp/fresh.routes" --auth "$auth" \
    --clients "$fresh_clients" --seconds "$fresh_seconds"
  echo "gateway threads after: $(threads)"
  ledger
fi

if part g; then
  echo
  echo "(g) credential guessing; the gateway trusts no proxy (HALVO_TRUSTED_PROXIES=none):"
  guess() { taskset -c "$load_cpus" "$tool" guess "$gw" --seconds "$1" "${@:2}"; }
  guess "$guess_seconds" --from 127.0.0.2 --rotate 1 --path /admin/api/status --auth "Bearer wrong"
  guess "$guess_seconds" --from 127.0.0.2 --rotate 1 --method POST --path /hooks/radarr \
    --header "X-Halvo-Token: wrong" --body '{"eventType":"Test"}'
  echo "(g) meanwhile from 127.0.0.3, the right tokens: admin $(curl -s -o /dev/null -w '%{http_code}' \
    --interface 127.0.0.3 -H 'Authorization: Bearer bench admin token' "http://$gw/admin/api/status"), webhook $(
    curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.3 -X POST -H 'X-Halvo-Token: bench webhook token' \
      -H 'Content-Type: application/json' -d '{"eventType":"Test"}' "http://$gw/hooks/radarr")"

  # Alice's television at 127.0.0.3 signs in with her right password once a second while
  # 127.0.0.2 guesses her password as fast as it can.
  guess "$signin_seconds" --from 127.0.0.2 --rotate 1 --method POST --path /v1/auth/login \
    --body '{"username":"alice","password":"wrong","deviceId":"bench-guesser"}' >"$tmp/guesser.out" &
  guesser_pid=$!
  member_codes=()
  member_tokens=()
  sleep 1
  while kill -0 "$guesser_pid" 2>/dev/null; do
    read -r code tok < <(sign_in bench-member 127.0.0.3)
    member_codes+=("$code")
    if [ "$code" = 200 ]; then
      member_tokens+=("$tok")
      signed_in=$((signed_in + 1))
    fi
    sleep 1
  done
  wait "$guesser_pid" || true
  cat "$tmp/guesser.out"
  # Each sign-in of the same device ends its previous token: the last one is live.
  if [ "${#member_tokens[@]}" -gt 0 ]; then
    live+=("${member_tokens[-1]}")
    gone+=("${member_tokens[@]:0:${#member_tokens[@]}-1}")
  fi
  printf '%s\n' "${member_codes[@]}" | sort | uniq -c |
    awk -v n="${#member_codes[@]}" '{ s = s sprintf(" %s:%s", $2, $1) } END { printf "(g) alice from 127.0.0.3, her right password once a second: %d sign-ins [%s ]\n", n, s }'
  echo "(g) wrong passwords that reached Emby: $(sql "SELECT count(*) FROM login_events WHERE NOT success AND device_id = 'bench-guesser'")"
  ledger
fi

if part h; then
  echo
  echo "(h) wrong passwords from many addresses, $flood_clients clients at full speed for ${flood_seconds}s; alice signs in on a new television every 2 s:"
  reads() {
    taskset -c "$load_cpus" "$tool" probe "$gw" --path /v1/search/history --auth "$auth" \
      --seconds "$1" --pid "$gw_pid"
  }
  echo "(h) calm:"
  reads "$((flood_seconds - 5))" | tee "$tmp/reads-calm.out"
  first_login=$(sql "SELECT coalesce(max(id), 0) FROM login_events")
  first_event=$(sql "SELECT coalesce(max(id), 0) FROM admin_events")
  taskset -c "$load_cpus" "$tool" flood "$gw" --count "$flood_clients" --seconds "$flood_seconds" \
    >"$tmp/flood.out" &
  flood_pid=$!
  sleep 2
  echo "(h) during the flood:"
  reads "$((flood_seconds - 5))" >"$tmp/reads-flood.out" &
  reads_pid=$!
  new_codes=()
  k=0
  while kill -0 "$flood_pid" 2>/dev/null; do
    k=$((k + 1))
    read -r code tok < <(sign_in "bench-new-$k" 127.0.0.3)
    new_codes+=("$code")
    if [ "$code" = 200 ]; then
      live+=("$tok")
      signed_in=$((signed_in + 1))
    fi
    sleep 2
  done
  wait "$flood_pid" "$reads_pid" || true
  cat "$tmp/reads-flood.out" "$tmp/flood.out"
  p99() { sed -n 's/.* p99 *\([0-9.]*\) ms.*/\1/p' "$1"; }
  awk -v f="$(p99 "$tmp/reads-flood.out")" -v c="$(p99 "$tmp/reads-calm.out")" \
    'BEGIN { printf "(h) GET /v1/search/history p99: calm %s ms, flood %s ms, flood / calm %.2f (goal: at most 2)\n", c, f, f / c }'
  # What was answered is written beside the answers: wait until the rows stop coming.
  last=-1
  for _ in $(seq 120); do
    now=$(sql "SELECT count(*) FROM login_events WHERE id > $first_login")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 1
  done
  judged=$(sed -n 's/.*\[\(.*\)\].*judged.*/\1/p' "$tmp/flood.out" | tr ' ' '\n' | awk -F: '$1 == 401 { print $2 }')
  judged=${judged:-0}
  records=$(sql "SELECT count(*) FROM login_events WHERE id > $first_login AND device_id = 'bench-flood'")
  refusals=$(sql "SELECT count(*) FROM admin_events WHERE id > $first_event AND type = 'auth.login_failed' AND metadata->>'deviceId' = 'bench-flood'")
  oks=0
  for c in "${new_codes[@]}"; do [ "$c" = 200 ] && oks=$((oks + 1)); done
  member_records=$(sql "SELECT count(*) FROM login_events WHERE id > $first_login AND success AND new_device AND device_id LIKE 'bench-new-%'")
  member_events=$(sql "SELECT count(*) FROM admin_events WHERE id > $first_event AND type = 'device.registered' AND metadata->>'deviceId' LIKE 'bench-new-%'")
  echo "(h) judged wrong passwords answered 401: $judged; sign-in records $records, auth.login_failed events $refusals (goal: both $judged)"
  echo "(h) alice's new televisions: ${#new_codes[@]} sign-ins, $oks answered 200; records with new_device $member_records, device.registered events $member_events (goal: both $oks)"
  echo "gateway threads after: $(threads)"
  ledger
fi

if part i; then
  echo
  echo "(i) $tricklers callers with Radarr's right token and $admin_tricklers with the admin token, each body a byte every 10 s, for ${trickle_seconds}s:"
  trickle() { taskset -c "$load_cpus" "$tool" trickle "$gw" --seconds "$((trickle_seconds + 5))" "$@"; }
  trickle --path /hooks/radarr --header "X-Halvo-Token: bench webhook token" \
    --count "$tricklers" >"$tmp/trickle-hook.out" &
  hook_pid=$!
  trickle --path /admin/api/update-policy --auth "Bearer bench admin token" --chunked 1 \
    --count "$admin_tricklers" >"$tmp/trickle-admin.out" &
  admin_pid=$!
  sleep 3
  probe_pids=()
  for probe_path in /install /readyz; do
    taskset -c "$load_cpus" "$tool" probe "$gw" --path "$probe_path" --seconds "$trickle_seconds" \
      >"$tmp/probe-${probe_path//\//}.out" &
    probe_pids+=($!)
  done
  taskset -c "$load_cpus" "$tool" probe "$gw" --path /admin/api/status \
    --auth "Bearer bench admin token" --seconds "$trickle_seconds" --pid "$gw_pid" >"$tmp/probe-status.out" &
  probe_pids+=($!)
  codes=()
  for k in $(seq 1 $((trickle_seconds / 2))); do
    read -r code tok < <(sign_in "bench-trickle-$k")
    codes+=("$code")
    if [ "$code" = 200 ]; then
      live+=("$tok")
      signed_in=$((signed_in + 1))
    fi
    sleep 2
  done
  wait "$hook_pid" "$admin_pid" "${probe_pids[@]}" || true
  cat "$tmp"/probe-*.out "$tmp/trickle-hook.out" "$tmp/trickle-admin.out"
  printf '%s\n' "${codes[@]}" | sort | uniq -c |
    awk -v n="${#codes[@]}" '{ s = s sprintf(" %s:%s", $2, $1) } END { printf "(i) sign-ins of new televisions meanwhile: %d [%s ]\n", n, s }'
  echo "gateway threads after: $(threads)"
  ledger
fi

if part j; then
  echo
  echo "(j) Radarr's usual address through $proofs proofs of its token from new networks and $wrong_tokens wrong tokens from others, behind a trusted proxy:"
  # A second gateway, which believes this host's X-Forwarded-For (the default); the first is
  # back in place after.
  saved=("$gw_port" "$gw_pid")
  bench_gateway "$server_cpus" HALVO_LOG_LEVEL=ERROR HALVO_RADARR_WEBHOOK_TOKEN="bench webhook token"
  proxied="127.0.0.1:$gw_port"
  radarr() {
    curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Forwarded-For: $1" \
      -H "X-Halvo-Token: $2" -H 'Content-Type: application/json' -d '{"eventType":"Test"}' \
      "http://$proxied/hooks/radarr"
  }
  usual=198.51.100.20
  echo "(j) Radarr at its usual address $usual: $(radarr "$usual" "bench webhook token")"
  hook() {
    taskset -c "$load_cpus" "$tool" guess "$proxied" --from 127.0.0.2 --rotate 1 --method POST \
      --path /hooks/radarr --body '{"eventType":"Test"}' --seconds 600 "$@"
  }
  hook --header "X-Halvo-Token: bench webhook token" --total "$proofs"
  hook --header "X-Halvo-Token: wrong" --total "$wrong_tokens" --skip 524288
  codes=()
  for _ in 1 2 3; do codes+=("$(radarr "$usual" "bench webhook token")"); done
  echo "(j) then Radarr at $usual: ${codes[*]} (goal: 200 200 200); a stranger's right token: $(radarr 203.0.113.9 "bench webhook token")"
  kill "$gw_pid"
  wait "$gw_pid" 2>/dev/null || true
  gw_port=${saved[0]}
  gw_pid=${saved[1]}
fi

if part k; then
  echo
  echo "(k) the time of a refusal at Radarr's door, $pairs_count pairs of the right and a wrong token in random order from a locked-out address:"
  taskset -c "$load_cpus" "$tool" pairs "$gw" --from 127.0.0.5 --method POST --path /hooks/radarr \
    --body '{"eventType":"Test"}' --right "X-Halvo-Token: bench webhook token" \
    --wrong "X-Halvo-Token: bench webhook tokex" --count "$pairs_count"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
