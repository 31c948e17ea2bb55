#!/usr/bin/env bash
# Measures GET /v1/items/{id}/ratings of a title whose ratings are warm (in Redis) against the
# authenticated no-op route of the same api_server_bench process, in one run: the difference is
# what the ratings page adds to a device request (the settings copy, one Emby item read, one
# Redis GET, the display list). The Emby item read goes to the stand-in halvo-fake-emby, whose
# own answer is measured too (wrk straight at it, the same item and token): that is the part of
# the page the gateway cannot make faster. The gateway runs pinned to SERVER_CPUS, the load
# generator to LOAD_CPUS, PostgreSQL, Redis and the stand-in Emby to BACKEND_CPUS.
#
# Prints requests per second and p99 latency of each, and the ratios. Absolute figures move
# with whatever else runs on the machine; compare the ratios of one run.
# Settings: DURATION (10s), CONNECTIONS (64), SERVER_CPUS (2,3), LOAD_CPUS (6,7),
# BACKEND_CPUS (4,5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
conns=${CONNECTIONS:-64}
duration=${DURATION:-10s}

. scripts/lib/bench.sh
bench_build api_server_bench
cmake --build "$build" --target halvo-fake-emby >/dev/null

. scripts/lib/services.sh
bench_workspace

backends_start "$tmp"
bench_pin_backends "$backend_cpus"

emby_key=fake-emby-api-key
bench_fake_emby "$backend_cpus"
emby="http://127.0.0.1:$emby_port"

# Alice and the first movie of the catalogue with its TMDb id.
user=$(curl -fs -H "X-Emby-Token: $emby_key" "$emby/Users" |
  python3 -c 'import json,sys; print(next(u["Id"] for u in json.load(sys.stdin) if u["Name"] == "alice"))')
read -r item tmdb < <(curl -fs -H "X-Emby-Token: $emby_key" \
  "$emby/Users/$user/Items?Recursive=true&IncludeItemTypes=Movie&Limit=1&Fields=ProviderIds" |
  python3 -c 'import json,sys; i=json.load(sys.stdin)["Items"][0]; print(i["Id"], i["ProviderIds"]["Tmdb"])')

api_port=$(free_port)
HALVO_BENCH_EMBY_URL=$emby HALVO_BENCH_EMBY_USER=$user HALVO_BENCH_EMBY_KEY=$emby_key \
HALVO_BENCH_RATINGS_TMDB=$tmdb \
  taskset -c "$server_cpus" "$build/server/bench/api_server_bench" "127.0.0.1:$api_port" \
  "$HALVO_TEST_DATABASE_URL" "$HALVO_TEST_REDIS_URL" "$tmp/logs/events.jsonl" \
  >/dev/null 2>"$tmp/api.log" &
pids+=($!)
noop_auth="Authorization: Bearer bench-token"
ratings_auth="Authorization: Bearer ratings-token"
wait_for -H "$noop_auth" "http://127.0.0.1:$api_port/v1/bench"
ratings_url="http://127.0.0.1:$api_port/v1/items/$item/ratings"
# The first request moves the stored ratings into Redis; every later one is warm.
answer=$(curl -fs -H "$ratings_auth" "$ratings_url")
case $answer in
  *'"IMDb"'*) ;;
  *) echo "the ratings page answered without ratings: $answer" >&2; exit 1 ;;
esac

read -r noop_rps noop_p99 noop_bad < <(wrk_summary -H "$noop_auth" "http://127.0.0.1:$api_port/v1/bench")
read -r rat_rps rat_p99 rat_bad < <(wrk_summary -H "$ratings_auth" "$ratings_url")
read -r emby_rps emby_p99 emby_bad < <(wrk_summary -H "X-Emby-Token: $emby_key" \
  "$emby/Users/$user/Items/$item?Fields=ProviderIds%2CSeriesId")

echo "(one run; gateway on cores $server_cpus, load on $load_cpus, backends and stand-in Emby on $backend_cpus, $conns connections, $duration each)"
echo "gateway, authenticated no-op route:       ${noop_rps} requests/s, p99 ${noop_p99} (non-2xx: ${noop_bad})"
echo "gateway, GET /v1/items/{id}/ratings warm: ${rat_rps} requests/s, p99 ${rat_p99} (non-2xx: ${rat_bad})"
echo "stand-in Emby item read, direct:          ${emby_rps} requests/s, p99 ${emby_p99} (non-2xx: ${emby_bad})"
awk -v n="$noop_rps" -v r="$rat_rps" -v e="$emby_rps" 'BEGIN {
  printf "ratings warm / no-op route:       %.2f\n", r / n
  printf "ratings warm / Emby item, direct: %.2f\n", r / e
}'
