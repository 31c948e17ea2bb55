#!/usr/bin/env bash
# Measures the browsing reads of the gateway (the release halvo-server in front of the
# stand-in Emby, which serves every image as one 1 MiB JPEG from memory) against nginx serving
# the same bytes on the same cores, with wrk on other cores:
#   - a 1 MiB image streamed through the image proxy, at 1, 50 and 200 connections, with the
#     gateway's peak resident memory after each level, beside nginx serving the file and the
#     stand-in Emby answered directly (on its own cores, as it is behind the gateway);
#   - the image proxy's 304 (If-None-Match naming the tag; Emby is not asked) against nginx
#     answering a matching If-None-Match;
#   - a cached search answer against nginx serving the same JSON as a file.
# Builds the release benchmark build, starts a throwaway PostgreSQL and Redis, prints requests
# per second, throughput and p99 latency for both sides and their ratio.
# The image rows take turns, ROUNDS times (gateway, nginx, Emby directly, gateway, ...), and
# each side shows its best round with its failures summed: on a shared machine one round of each
# side after the other measured whatever else ran at that moment as much as the sides.
# Settings: DURATION (10s), ROUNDS (3), CONNECTIONS (64, for the 304 and search runs),
# SERVER_CPUS (0,1), CLIENT_CPUS (2,3), BACKEND_CPUS (4,5: the stand-in Emby, PostgreSQL,
# Redis), IMAGE_BYTES (1048576).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby >/dev/null

. scripts/lib/services.sh
bench_workspace

server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2,3}
backend_cpus=${BACKEND_CPUS:-4,5}
image_bytes=${IMAGE_BYTES:-1048576}

backends_start "$tmp"
bench_pin_backends "$backend_cpus"


# wrk's summary as "requests/s transfer/s p99 failures", failures being the socket errors (a
# connection reset or closed under a keep-alive client, a timeout) and the non-2xx/3xx answers:
# a side that fails requests is not measured fairly by its rate alone.
measure() {
  local connections=$1
  shift
  local threads=2
  [ "$connections" -lt 2 ] && threads=1
  taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" -d "${DURATION:-10s}" --latency "$@" |
    awk '/Requests\/sec/ { rps = $2 } /Transfer\/sec/ { tps = $2 } /^ +99%/ { p99 = $2 }
         /Socket errors/ { gsub(",", ""); bad += $4 + $6 + $8 + $10 }
         /Non-2xx/ { bad += $NF }
         END { print rps, tps, p99, bad + 0 }'
}

# Of two summaries of measure (the first may be empty), the one with more requests per second,
# with the failures of both.
better() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "") { print b; exit }
    split(a, x, " "); split(b, y, " ")
    best = (y[1] + 0 > x[1] + 0) ? b : a
    split(best, z, " ")
    print z[1], z[2], z[3], x[4] + y[4]
  }'
}

# " (N failed)" when N > 0.
failed() { [ "${1:-0}" -gt 0 ] && printf ' (%s failed)' "$1" || true; }

# The gateway's peak resident memory so far, in MiB.
peak_rss() {
  awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

ratio() {
  awk -v a="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", a / n; else print "n/a" }'
}

bench_fake_emby "$backend_cpus" --image-bytes "$image_bytes"
bench_gateway "$server_cpus" HALVO_LOG_LEVEL=WARN HALVO_LOG_BUFFER_CAPACITY=0 HALVO_SEARCH_TTL=1h

gw="http://127.0.0.1:$gw_port"
token=$(curl -fs -X POST "$gw/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"alice","password":"alice-password","deviceId":"bench-tv"}' | jq -r .token)
auth="Authorization: Bearer $token"

mkdir -p "$tmp/nginx/www"
curl -fs -H "$auth" "$gw/v1/search?q=the" -o "$tmp/nginx/www/search.json"
item=$(jq -r '.items[] | select(.ImageTags.Primary != null) | .Id' "$tmp/nginx/www/search.json" | head -n 1)
tag=$(jq -r --arg id "$item" '.items[] | select(.Id == $id) | .ImageTags.Primary' \
  "$tmp/nginx/www/search.json")
image="$gw/v1/images/$item/primary?tag=$tag"
emby_image="http://127.0.0.1:$emby_port/Items/$item/Images/Primary?Tag=$tag"
curl -fs -H "$auth" "$image" -o "$tmp/nginx/www/image.jpg"

bench_nginx "$server_cpus" "$tmp/nginx/www" "sendfile on; types { image/jpeg jpg; application/json json; }"
ngx="http://127.0.0.1:$nginx_port"
wait_for "$ngx/image.jpg"
ngx_etag=$(curl -fsI "$ngx/image.jpg" | awk -F': ' 'tolower($1) == "etag" { sub(/\r$/, "", $2); print $2 }')

status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
[ "$(status -H "$auth" -H "If-None-Match: \"$tag\"" "$image")" = 304 ] || { echo "gateway: no 304" >&2; exit 1; }
[ "$(status -H "If-None-Match: $ngx_etag" "$ngx/image.jpg")" = 304 ] || { echo "nginx: no 304" >&2; exit 1; }
cmp -s "$tmp/nginx/www/image.jpg" <(curl -fs "$ngx/image.jpg") || { echo "nginx: other bytes" >&2; exit 1; }
echo "image $(stat -c %s "$tmp/nginx/www/image.jpg") bytes, search answer $(stat -c %s "$tmp/nginx/www/search.json") bytes"

printf '%-44s %12s %10s %9s\n' "" "requests/s" "per s" "p99"
for c in 1 50 200; do
  g="" n="" e=""
  for _ in $(seq "${ROUNDS:-3}"); do
    g=$(better "$g" "$(measure "$c" -H "$auth" "$image")")
    n=$(better "$n" "$(measure "$c" "$ngx/image.jpg")")
    e=$(better "$e" "$(measure "$c" -H "X-Emby-Token: fake-emby-api-key" "$emby_image")")
  done
  rss=$(peak_rss "$gw_pid")
  read -r g_rps g_tps g_p99 g_bad <<<"$g"
  read -r n_rps n_tps n_p99 n_bad <<<"$n"
  read -r e_rps e_tps e_p99 e_bad <<<"$e"
  printf '%-44s %12s %10s %9s   peak RSS %s MiB%s\n' "gateway, 1 MiB image, $c streams" "$g_rps" "$g_tps" "$g_p99" "$rss" "$(failed "$g_bad")"
  printf '%-44s %12s %10s %9s%s\n' "nginx, the same file, $c streams" "$n_rps" "$n_tps" "$n_p99" "$(failed "$n_bad")"
  printf '%-44s %12s %10s %9s%s\n' "stand-in Emby directly, $c streams" "$e_rps" "$e_tps" "$e_p99" "$(failed "$e_bad")"
  echo "  gateway / nginx requests per second: $(ratio "$g_rps" "$n_rps"), gateway / Emby directly: $(ratio "$g_rps" "$e_rps")"
done

c=${CONNECTIONS:-64}
read -r g_rps _ g_p99 g_bad < <(measure "$c" -H "$auth" -H "If-None-Match: \"$tag\"" "$image")
read -r n_rps _ n_p99 n_bad < <(measure "$c" -H "If-None-Match: $ngx_etag" "$ngx/image.jpg")
printf '%-44s %12s %10s %9s%s\n' "gateway, image 304 (If-None-Match)" "$g_rps" "" "$g_p99" "$(failed "$g_bad")"
printf '%-44s %12s %10s %9s%s\n' "nginx, 304 on a matching If-None-Match" "$n_rps" "" "$n_p99" "$(failed "$n_bad")"
echo "  gateway / nginx requests per second: $(ratio "$g_rps" "$n_rps")"

read -r g_rps _ g_p99 g_bad < <(measure "$c" -H "$auth" "$gw/v1/search?q=the")
read -r n_rps _ n_p99 n_bad < <(measure "$c" "$ngx/search.json")
printf '%-44s %12s %10s %9s%s\n' "gateway, cached search answer" "$g_rps" "" "$g_p99" "$(failed "$g_bad")"
printf '%-44s %12s %10s %9s%s\n' "nginx, the same JSON as a file" "$n_rps" "" "$n_p99" "$(failed "$n_bad")"
echo "  gateway / nginx requests per second: $(ratio "$g_rps" "$n_rps")"
echo "gateway peak RSS over the whole run: $(peak_rss "$gw_pid") MiB"
