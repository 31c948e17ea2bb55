#!/usr/bin/env bash
# What unfinished large requests make the gateway hold, and whether the callers who matter are
# still served meanwhile. Runs the release halvo-server in front of the stand-in Emby with a
# throwaway PostgreSQL and Redis (a fresh gateway for each shape), and for each shape opens its
# connections at once, each sending part of a request as fast as the gateway takes it and then
# nothing (or a byte now and then), and holds them HOLD seconds.
#
# Shapes run at each COUNT in COUNTS (and the count their goal names), from 64 loopback
# addresses (127.20.0.1 on; for freeshare, target, targetpairs, fields and worst, which fill the
# connection table, each in a /24 of its own: 127.20.0.1, 127.20.1.1 and on, since one network
# holds at most half the table):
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
# The body shapes among these send FRAMING bodies: "both" (half declared with Content-Length,
# half chunked, each half's fate shown), "declared" or "chunked".
#
# Shapes run at their own count (issue "what a connection may take of the engine"):
#   televisions  bob's 12 televisions (12 sign-ins of bob, each with a device id and a token of
#              its own): 1,200 connections, 100 a token, each holding 130,000 bytes of
#              POST /v1/analytics/events (131,072 declared);
#   televisions-prefs  the same, and 1,500 more of bob's connections each holding 20,000 bytes
#              of a PUT /v1/preferences (65,536 declared);
#   slowsignin 16,800 sign-ins from three addresses (127.20.0.1 to .3), each a header of
#              SLOW_HEADER (8,000) bytes and SLOW_BODY (8,100 of 8,192) body bytes, then a byte
#              every 9 s (the engine counts such a sign-in as 20,096 bytes, 3,712 beyond its free
#              share, so the strangers' part of the memory sheds most of them; with
#              SLOW_HEADER=6200 SLOW_BODY=7990/8000, 16,000 bytes, all within the free share, they
#              meet the connection table's shares instead); beside them, from the
#              moment they are in place, two more addresses (127.20.0.4, .5)
#              each churning 1,500 new connections a second (GET /healthz, reset once answered).
#              The gateway trusts 127.0.0.1 alone as a proxy (HALVO_TRUSTED_PROXIES), so that the
#              flood's addresses are ordinary peers; the probes come from 127.30.0.1 on, one
#              address each (ordinary peers too);
#   onepeer    10,000 sign-ins from one address, each a header of 6,200 bytes and 7,990 of 8,000
#              body bytes (within the free share, so that no memory bound sheds them first): more
#              than its share (half the connection table) may hold at once, counted from the
#              client's side;
#   freeshare  16,384 sign-ins each holding about as much as fits in the free share (16 KiB): a
#              header of 6,200 bytes and 7,990 of 8,000 body bytes, which the engine counts, with
#              the connection's own state and its body's room as the allocator gives them, as
#              16,000 bytes (with 8,100 of 8,192, 19,072: a room of 8,193 bytes is a 10 KiB
#              block);
#   target     16,384 sign-ins each with a request target of 8,000 bytes (one query value), a
#              body of 8,192 declared and none of it sent;
#   targetpairs  the same with the query of "a=1&" pairs under one name (the parsed query's
#              containers at their largest);
#   fields     16,384 GETs of /v1/home whose header never ends, of kilobyte fields, 32,000 bytes
#              (within the header limit, 32 KiB, so each waits until the header time limit);
#   worst      the documented worst case at the connection limit, every part held at once as far
#              as this stand-in allows: 13,000 of the freeshare shape's sign-ins, and beside them
#              what fills the shared memory's parts and the upload rooms (beside_worst, below);
#   addresses  16,500 of the freeshare shape's sign-ins from 16,500 addresses of their own
#              (127.40.0.1 on, each a peer that holds one connection), each opened again from its
#              address the moment the gateway ends it, for the whole hold: more strangers than
#              the connection table holds, none beyond any share, so that every newcomer makes
#              another give way;
#   addresses6 the same from 16,500 IPv6 /64 networks of one /48 (SIX_NET, fd00:4848:1::/48,
#              one host in each), which the run routes to this machine (a local route on lo,
#              added for the run and removed at its end; the flood binds them with IP_FREEBIND),
#              the gateway listening on IPv4 and IPv6 at once (":port"); skipped, and said so,
#              where the machine does not let the route be made;
#   consoleuploads  16 of the operator's uploads through the console's proxy (POST
#              /admin/upload with the console's cookies from a console sign-in), each declaring
#              32 MiB and holding after 31 MiB sent (a byte every 9 s from then on, so that the
#              30 s stall limit does not end them within the hold); the admin UI service the
#              gateway is pointed at is body_flood's stand-in, which takes each body as it comes
#              and answers once it is whole. Once they are in place, a 17th from another address.
#
# While each flood is held, probes each make a request every 20 ms on a fresh connection (from
# 127.0.0.1 unless said otherwise). The probes:
#   sign-in    a member's sign-in (POST /v1/auth/login, alice), 200;
#   admin      the operator's admin write (a 12,000-byte hero policy, POST
#              /admin/api/hero-policy with the admin token), 200;
#   admin200k  the same, 200,000 bytes;
#   radarr     Radarr's 20,000-byte webhook (its test event padded with spaces, with its token),
#              200;
#   radarr100k the same, 100,000 bytes;
#   upload     the publisher's upload (POST /admin/api/release with the release token, a 1.5 MiB
#              multipart with the APK and no version: answered 400 "version must look like
#              0.1.54");
#   home       alice's home screen (GET /v1/home with her session), 200;
#   prefs59k   alice's settings (PUT /v1/preferences, 59,000 bytes with her session, no revision):
#              200, or 409 with the current settings once a write came before it;
#   household  six of bob's televisions behind one address (127.0.0.2, whatever probe_from
#              says), each keeping a connection of its own and making GET /v1/home with its
#              session every 0.5 to 1 s; a request that fails on its kept connection (reset or
#              closed) is sent again once on a fresh one, as HTTP clients do, and is served when
#              either try is: 200;
#   slowprefs  alice's 59,000-byte settings (as prefs59k) sent at 5,000 bytes a second, about
#              12 s a request, one after another on fresh connections: 200 or 409.
# The shapes at COUNTS, freeshare, target, targetpairs, fields and onepeer run sign-in, admin,
# radarr and upload; televisions and televisions-prefs admin200k, radarr100k and prefs59k;
# slowsignin six clients at once: sign-in, home, admin, radarr, upload and prefs59k. The first
# four run once with no flood (calm). addresses and addresses6 run seven clients at once:
# sign-in, home, admin, radarr, upload, household and slowprefs; consoleuploads sign-in, home,
# admin and radarr (the publisher's upload would blur the memory the console's uploads take).
#
# Prints, per shape and count, what became of the connections (answers by status, closed
# unanswered, still waiting), how long the gateway let those it ended live and the most open at
# once (in all and from one address, client side), the gateway's resident memory (before, its
# peak while held (the kernel's high-water mark), at the end of the hold, and AFTER seconds after
# they closed, with what it gave back, the peak's growth per connection and the growth per
# connection still held at the end of the hold, the probes done), each probe's
# answers by status, p50 and p99 and the share served (answered as it is when nothing else
# runs), the engine's figures from GET /admin/api/runtime ("http") as the flood was placed and
# after the probes, the gateway's WARN "http bound reached" (and "http upload abandoned")
# lines, and for addresses, addresses6 and consoleuploads its WARN lines in the busiest minute,
# the load average, and each goal met or not (again all together at the end).
# Goals:
#   600 analytics bodies without a credential: no probe answered 503, and the gateway's memory
#     grows by at most 160 MiB;
#   600 of them from bob's session: no probe answered 503;
#   80 holders of Radarr's token at 1,000,000 bytes: the publisher's upload never answered 503;
#   2,000 connections with a megabyte of header: at most +200 MiB;
#   6,000 chunked sign-ins with a 60 KB chunk extension: at most +200 MiB;
#   televisions, televisions-prefs: the operator's, Radarr's and alice's writes never answered
#     503, and the gateway's log names the refusals (WARN "http bound reached"), at most one line
#     a minute for each loss and bound (read 65 s after the flood began, so that the lines held
#     back for their minute are told);
#   slowsignin: at least 99% of the six clients' requests served; every slow sign-in ended
#     within 60 s;
#   onepeer: one address held at most half the connection table (8,192) at once;
#   freeshare: the gateway grows by at most 16.5 KiB a connection held (at the end of the hold:
#     the peak also has what placing them freed and the allocator had not yet given back, and
#     the probes' own requests);
#   freeshare, target, targetpairs, fields, worst: the peak within the documented worst case at
#     the connection limit (docs/http-engine.md, "The worst case, in memory": 360 MiB);
#   addresses, addresses6: each of the seven clients served at least 99% of the time;
#   addresses, addresses6, consoleuploads: the gateway's log takes at most 60 WARN lines in any
#     minute (from the flood's start until at least 70 s after it), leaving out the request
#     log's lines of the probes' own requests (a 4xx they are answered when nothing else runs);
#   consoleuploads: the gateway grows by at most 64 MiB at its peak; the 17th upload is
#     answered 503 (the door's 16 upload slots taken);
# and at 2,000, 8,000 and, where the descriptor limit allows, 16,000 connections of the shapes
# at COUNTS the gateway stays up and its memory comes back.
# Settings: COUNTS ("600 2000 8000 16000"; counts the descriptor limit does not allow are
# skipped, said so), SHAPES (all of the above but televisions-prefs and targetpairs), FRAMING
# (both), HOLD (20; slowsignin 65, so that the 60 s can be seen; addresses, addresses6 and
# consoleuploads 70, so that a minute of notices can be), PROBE_SECONDS (10; slowsignin,
# addresses, addresses6 and consoleuploads 45), SIX_NET (fd00:4848:1::/48), SLOW_HEADER
# (8000), SLOW_BODY (8100/8192: bytes sent/declared), AFTER (15), SERVER_CPUS (2,3), LOAD_CPUS
# (6,7), BACKEND_CPUS (4,5), PROBE_CPUS (LOAD_CPUS: the probes beside the flood's client; cores
# of their own tell the gateway's delays from the client's).
# LOGS, when set, is a folder where each shape's gateway log is kept (SHAPE-COUNT.log).
# gateway_binary runs another build's halvo-server (to compare; its runtime figures may lack what
# this one shows).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
probe_cpus=${PROBE_CPUS:-$load_cpus}
backend_cpus=${BACKEND_CPUS:-4,5}
counts=${COUNTS:-600 2000 8000 16000}
shapes=${SHAPES:-headers headerlimit megabyte limit analytics session radarr chunkline televisions slowsignin onepeer freeshare target fields worst addresses addresses6 consoleuploads}
framing=${FRAMING:-both}
probe_seconds_default=${PROBE_SECONDS:-10}
after=${AFTER:-15}
ulimit -n "$(ulimit -Hn)"
# The flood's connections, and the gateway's ends of them, in processes of this limit; room
# left for the gateway's own files, its backends' connections and the probes.
most_connections=$(($(ulimit -n) - 1024))
# The gateway's connection table (ServerOptions::maxConnections), and the documented worst case
# of what connections make it hold there (docs/http-engine.md): 16 KiB each, the shared 64 MiB
# and 32 upload rooms of 1 MiB.
table=16384
worst_mib=360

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

# A fresh gateway (the one before stopped), with the settings given over the defaults; then the
# sign-ins the probes and floods use: bob's twelve televisions ($tmp/bob-tokens, $bob the
# first) and alice's ($alice). With $listen_both 1 it listens on IPv4 and IPv6 at once
# (":port", the port bench_gateway chose), for clients of either.
gateway() {
  if [ -n "${gw_pid:-}" ]; then
    kill "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
  fi
  local gateway_binary=${gateway_binary:-}
  if [ "${listen_both:-0}" = 1 ]; then
    printf '#!/usr/bin/env bash\nHALVO_LISTEN_ADDR=":${HALVO_LISTEN_ADDR##*:}" exec %q\n' \
      "${gateway_binary:-$build/server/cmd/halvo-server/halvo-server}" >"$tmp/listen-both"
    chmod +x "$tmp/listen-both"
    gateway_binary=$tmp/listen-both
  fi
  bench_gateway "$server_cpus" HALVO_LOG_LEVEL=WARN HALVO_TRUSTED_PROXIES=none \
    HALVO_SESSION_CACHE_TTL=1h HALVO_ADMIN_TOKEN="$admin_token" \
    HALVO_RADARR_WEBHOOK_TOKEN="$radarr_token" HALVO_RELEASE_PUBLISH_TOKEN="$release_token" \
    HALVO_PUBLIC_URL="http://127.0.0.1" HALVO_RELEASE_DIR="$tmp/releases" "$@"
  gw="127.0.0.1:$gw_port"
  : >"$tmp/bob-tokens"
  for n in $(seq 1 12); do
    curl -fs -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' \
      -d "{\"username\":\"bob\",\"password\":\"bob-password\",\"deviceId\":\"bench-tv-$n\"}" |
      jq -r .token >>"$tmp/bob-tokens"
  done
  bob=$(head -n 1 "$tmp/bob-tokens")
  head -n 6 "$tmp/bob-tokens" >"$tmp/household-tokens"
  # One session of each member who can sign in (carol has no password), for the worst case.
  { echo "$bob"
    for who in alice:alice-password carol:; do
      curl -fs -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' \
        -d "{\"username\":\"${who%%:*}\",\"password\":\"${who#*:}\",\"deviceId\":\"bench-worst\"}" |
        jq -r '.token // empty' || true
    done
  } >"$tmp/member-tokens"
  alice=$(curl -fs -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"alice","password":"alice-password","deviceId":"bench-home"}' | jq -r .token)
  if grep -qx null "$tmp/bob-tokens" || [ "$(grep -c . "$tmp/bob-tokens")" -ne 12 ] ||
    [ -z "$alice" ] || [ "$alice" = null ]; then
    echo "bob's televisions or alice could not sign in" >&2
    exit 1
  fi
}
signin='{"username":"alice","password":"alice-password","deviceId":"bench-probe"}'

# The probes' bodies. JSON padded with spaces stays the same JSON.
pad() { printf '%s%*s' "$1" $(($2 - ${#1})) ''; }
hero='{"pinnedItemIds":[],"primeSubtitle":"","schedules":[]}'
pad "$hero" 12000 >"$tmp/hero.json"
pad "$hero" 200000 >"$tmp/hero200k.json"
radarr='{"movie":{"id":1,"title":"Test Title","year":1970,"releaseDate":"1970-01-01","folderPath":"C:\\testpath","tmdbId":0,"tags":["test-tag"]},"remoteMovie":{"tmdbId":1234,"imdbId":"5678","title":"Test title","year":1970},"release":{"quality":"Test Quality","qualityVersion":1,"releaseGroup":"Test Group","releaseTitle":"Test Title","indexer":"Test Indexer","size":9999999},"eventType":"Test","instanceName":"Radarr","applicationUrl":""}'
pad "$radarr" 20000 >"$tmp/radarr.json"
pad "$radarr" 100000 >"$tmp/radarr100k.json"
pad '{"preferences":{}}' 59000 >"$tmp/prefs59k.json"
boundary=bench-flood-7d1c2f0a9e4b
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="apk"; filename="halvo.apk"\r\n' "$boundary"
  printf 'Content-Type: application/vnd.android.package-archive\r\n\r\n'
  head -c 1572864 /dev/urandom
  printf '\r\n--%s--\r\n' "$boundary"
} >"$tmp/upload.bin"

# A probe's command ($probe_cmd: hostile_load's probe, or body_flood's clients) and its
# request (their arguments, in $spec), the statuses it is answered when nothing else runs
# ($expect), and the address it comes from whatever probe_from says ($own_from, when it has
# one).
probe_spec() {
  tool=probe own_from=""
  case $1 in
    sign-in) spec=(--method POST --path /v1/auth/login --body "$signin") expect=200 ;;
    admin) spec=(--method POST --path /admin/api/hero-policy --auth "Bearer $admin_token"
      --body-file "$tmp/hero.json") expect=200 ;;
    admin200k) spec=(--method POST --path /admin/api/hero-policy --auth "Bearer $admin_token"
      --body-file "$tmp/hero200k.json") expect=200 ;;
    radarr) spec=(--method POST --path /hooks/radarr --auth "Bearer $radarr_token"
      --body-file "$tmp/radarr.json") expect=200 ;;
    radarr100k) spec=(--method POST --path /hooks/radarr --auth "Bearer $radarr_token"
      --body-file "$tmp/radarr100k.json") expect=200 ;;
    upload) spec=(--method POST --path /admin/api/release --auth "Bearer $release_token"
      --content-type "multipart/form-data; boundary=$boundary" --body-file "$tmp/upload.bin")
      expect=400 ;;
    home) spec=(--path /v1/home --auth "Bearer $alice" --header 'X-Halvo-Version: 1.0.0'
      --header 'X-Halvo-Protocol: 1') expect=200 ;;
    prefs59k) spec=(--method PUT --path /v1/preferences --auth "Bearer $alice"
      --header 'X-Halvo-Version: 1.0.0' --header 'X-Halvo-Protocol: 1'
      --body-file "$tmp/prefs59k.json") expect="200 409" ;;
    household) tool=clients own_from=127.0.0.2
      spec=(--path /v1/home --tokens "$tmp/household-tokens" --count 6 --pause-ms 500-1000
      --keep-alive 1 --retry 1 --header 'X-Halvo-Version: 1.0.0' --header 'X-Halvo-Protocol: 1')
      expect=200 ;;
    slowprefs) tool=clients
      spec=(--method PUT --path /v1/preferences --header "Authorization: Bearer $alice"
      --header 'X-Halvo-Version: 1.0.0' --header 'X-Halvo-Protocol: 1'
      --body-file "$tmp/prefs59k.json" --rate 5000) expect="200 409" ;;
    *) echo "unknown probe $1" >&2; exit 2 ;;
  esac
  probe_cmd=("$probe" probe "$gw")
  [ "$tool" = clients ] && probe_cmd=("$flood" clients "$gw")
  return 0
}

# Each probe once by hand: what it is answered when nothing else runs.
check() {
  local name=$1 got
  probe_spec "$name"
  got=$(taskset -c "$probe_cpus" "${probe_cmd[@]}" "${spec[@]}" --seconds 1 | head -n 1)
  if ! grep -qE "\[(($(tr ' ' '|' <<<"$expect")):[0-9]+ ?)+\]" <<<"$got"; then
    echo "probe set-up: $name answered otherwise than $expect: $got" >&2
    exit 1
  fi
}

# The probes NAMES side by side for SECONDS, on the probes' cores (from 127.0.0.1, or with
# $probe_from one address each from it on); their lines into FILE too, each with the share of
# its requests served (answered as they are when nothing else runs).
probes() {
  local seconds=$1 out=$2 p=() n=0 name from=()
  shift 2
  for name in "$@"; do
    probe_spec "$name"
    from=()
    if [ -n "$own_from" ]; then
      from=(--from "$own_from")
    elif [ -n "${probe_from:-}" ]; then
      from=(--from "$(awk -F. -v n="$n" '{ print $1 "." $2 "." $3 "." $4 + n }' <<<"$probe_from")")
    fi
    taskset -c "$probe_cpus" "${probe_cmd[@]}" "${spec[@]}" "${from[@]}" --seconds "$seconds" |
      awk -v name="$name" -v want="$expect" '{
        served = 0
        if (match($0, /\[[^]]*\]/)) {
          k = split(substr($0, RSTART + 1, RLENGTH - 2), s, " ")
          for (i = 1; i <= k; i++) { split(s[i], kv, ":"); if (index(" " want " ", " " kv[1] " ")) served += kv[2] }
        }
        printf "  %-10s %s  served %d of %d (%.1f%%)\n", name, $0, served, $2, $2 ? 100 * served / $2 : 0
      }' >"$out.$name" &
    p+=($!)
    n=$((n + 1))
  done
  wait "${p[@]}"
  for name in "$@"; do cat "$out.$name"; done | tee "$out"
}

# A goal's verdict, said where it was judged and again at the end.
goal() {
  echo "  goal: $2"
  echo "($1) goal: $2" >>"$tmp/goals"
}
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT MET"; fi; }

# The verdict for RUN on the probes of FILE named after it: met when none of them was answered
# 503.
no_503() {
  local run=$1 file=$2 what=$3
  shift 3
  # (grep -q would end the pipe early: under pipefail, a 503 found read as none.)
  if for n in "$@"; do grep "^  $n " "$file"; done | grep -E '[[ ]503:' >/dev/null; then
    goal "$run" "no 503 for $what: NOT MET"
  else
    goal "$run" "no 503 for $what: met"
  fi
}

# The engine's figures (GET /admin/api/runtime, "http"), on one line.
runtime() {
  curl -s --max-time 5 -H "Authorization: Bearer $admin_token" "http://$gw/admin/api/runtime" |
    jq -c '.http // "none shown"' 2>/dev/null || echo "not answered"
}

# The gateway's WARN "http bound reached" (and "http upload abandoned") lines from line FROM of
# its log on: how many, by loss and bound with their counts and the holders the last one named,
# and whether any of them was told twice within a minute. Sets $bound_lines and $bound_twice.
bound_notices() {
  local from=$1
  tail -n +"$from" "$tmp/gateway.log" | grep -E 'http (bound reached|upload abandoned)' \
    >"$tmp/bounds" || true
  bound_lines=$(grep -c . "$tmp/bounds" || true)
  echo "  WARN \"http bound reached\" and \"http upload abandoned\": $bound_lines lines"
  [ "$bound_lines" -gt 0 ] || return 0
  # Each line's time (seconds of the day), loss, bound, count and holders, from the text lines
  # ('2026-01-01 10:00:00 WARN  http bound reached  what=evicted bound="connection limit"
  # holders="address 192.0.2.7 (812)" count=812').
  awk -v OFS='\t' '
    function field(k) {
      if (match($0, " " k "=\"[^\"]*\"")) return substr($0, RSTART + length(k) + 3, RLENGTH - length(k) - 4)
      if (match($0, " " k "=[^ ]*")) return substr($0, RSTART + length(k) + 2, RLENGTH - length(k) - 2)
      return ""
    }
    { split($2, t, ":")
      print t[1] * 3600 + t[2] * 60 + t[3], field("what"), field("bound"), field("count"), field("holders") }' \
    "$tmp/bounds" >"$tmp/bounds.tsv"
  awk -F'\t' '{ k = $2 " / " $3; n[k]++; c[k] += $4; h[k] = $5
                if (k in last && $1 - last[k] < 59) again[k] = 1; last[k] = $1 }
       END { for (k in n) printf "    %s: %d line(s), count %d%s; the last named %s\n", k, n[k], c[k],
                                 (k in again) ? "  TWICE WITHIN A MINUTE" : "", h[k] }' \
    "$tmp/bounds.tsv" | sort | head -n 20
  bound_twice=$(awk -F'\t' '{ k = $2 "/" $3; if (k in last && $1 - last[k] < 59) t = 1; last[k] = $1 }
                END { print t + 0 }' "$tmp/bounds.tsv")
}

# The gateway's WARN lines from line FROM of its log on: how many, and the most within any 60 s
# (each line's minute from its own time on) of those that are not the probes' own requests (the
# request log's lines of a probe's path with a 4xx it is answered when nothing else runs, such
# as the publisher's 400). Sets $warn_minute.
warn_lines() {
  local from=$1 own="" name i st
  for name in "${run_probes[@]}"; do
    probe_spec "$name"
    for ((i = 0; i + 1 < ${#spec[@]}; i++)); do
      [ "${spec[i]}" = --path ] || continue
      for st in $expect; do [ "$st" -ge 400 ] && own+=" ${spec[i + 1]}:$st"; done
    done
  done
  tail -n +"$from" "$tmp/gateway.log" | awk -v own="$own " '
    function field(k) { return match($0, " " k "=[^ ]*") ? substr($0, RSTART + length(k) + 2, RLENGTH - length(k) - 2) : "" }
    $3 == "WARN" {
      mine = $4 == "request" && index(own, " " field("path") ":" field("status") " ")
      split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3], mine ? 1 : 0 }' >"$tmp/warn.times"
  warn_minute=$(awk '!$2 { print $1 }' "$tmp/warn.times" | sort -n | awk '{ at[NR] = $1 }
    END { for (i = 1; i <= NR; i++) { while (at[i] - at[first + 1] >= 60) first++
                                       if (i - first > most) most = i - first }
          print most + 0 }')
  echo "  WARN lines: $(grep -c . "$tmp/warn.times" || true) in all," \
    "$(grep -c ' 1$' "$tmp/warn.times" || true) of them the probes' own requests;" \
    "the rest at most $warn_minute within a minute"
  tail -n +"$from" "$tmp/gateway.log" | awk '
    function field(k) { return match($0, " " k "=[^ ]*") ? substr($0, RSTART + 1, RLENGTH - 1) : "" }
    $3 == "WARN" || $3 == "ERROR" {
      print substr($0, 21, 36) ($4 == "request" ? field("path") " " field("status") : "") }' |
    sort | uniq -c | sort -rn | head -n 8 | sed 's/^/    /'
  # One of each kind as it stands.
  tail -n +"$from" "$tmp/gateway.log" | awk '($3 == "WARN" || $3 == "ERROR") && !seen[$4 $5 $6]++' |
    cut -c 1-400 | head -n 8 | sed 's/^/    e.g. /'
}

# Beside the worst shape's sign-ins, for as long as they are held, what fills each part of the
# documented worst case but the free shares: the strangers' part (3,100 sign-ins with a target
# of 8,000 bytes, counted 6,912 bytes beyond the free share each, from 16 addresses), the
# members' part (240 connections each holding 130,000 bytes of POST /v1/analytics/events, from
# bob's, alice's and carol's sessions: 8 MiB each), the trusted part (10 connections each
# holding 1,000,000 bytes of Radarr's webhook, and 10 of the operator's hero policy: 8 MiB each)
# and the release upload's 16 slots (1,000,000 bytes of a multipart each, its room 1 MiB). The
# console's uploads (16 slots more) need the admin UI's service, and the members' part has room
# for a fourth member: the run fills 56 of the shared 64 MiB and 16 of the 32 upload rooms.
beside_worst() {
  local part
  # (printf -v: a command substitution would cut the part's closing newline.)
  printf -v part -- '--%s\r\nContent-Disposition: form-data; name="apk"; filename="halvo.apk"\r\nContent-Type: application/vnd.android.package-archive\r\n\r\n' "$boundary"
  side() {
    local name=$1
    shift
    taskset -c "$load_cpus" "$flood" "$gw" --framing declared "$@" --seconds "$hold" --after 0 \
      >"$tmp/worst.$name" &
    beside_pids+=($!)
  }
  side strangers --path /v1/auth/login --bytes 0 --declared 8192 --query 8000 \
    --from 127.22.0.1 --addresses 16 --count 3100
  side members --path /v1/analytics/events --bytes 130000 --declared 131072 \
    --header 'X-Halvo-Version: 1.0.0' --header 'X-Halvo-Protocol: 1' \
    --tokens "$tmp/member-tokens" --from 127.23.0.1 --addresses 8 --count 240
  side radarr --path /hooks/radarr --bytes 1000000 --declared 1048576 \
    --header "Authorization: Bearer $radarr_token" --from 127.24.0.1 --addresses 1 --count 10
  side admin --path /admin/api/hero-policy --bytes 1000000 --declared 1048576 \
    --header "Authorization: Bearer $admin_token" --from 127.24.0.2 --addresses 1 --count 10
  side uploads --path /admin/api/release --bytes 1000000 --declared "$(stat -c %s "$tmp/upload.bin")" \
    --content-type "multipart/form-data; boundary=$boundary" --body-prefix "$part" \
    --header "Authorization: Bearer $release_token" --from 127.24.0.3 --addresses 1 --count 16
}

# The /48 the addresses6 shape's networks come from (one host in each of 16,500 /64s of it):
# routed to this machine, a local route on lo, from the first time the shape runs until the run
# ends, and used only once the kernel says both ends of the range are this machine's, so that
# nothing sent to them leaves it.
six_net=${SIX_NET:-fd00:4848:1::/48}
six_added=0
six_route() {
  six_why=""
  if ! [[ $six_net =~ ^[0-9a-f]{1,4}:[0-9a-f]{1,4}:[0-9a-f]{1,4}::/48$ ]]; then
    six_why="SIX_NET ($six_net) is not a /48 written as a:b:c::/48"
    return 1
  fi
  if ! ip -6 route show table local | grep -q "^local $six_net dev lo"; then
    if ! ip -6 route add local "$six_net" dev lo 2>"$tmp/six.err"; then
      six_why="the machine did not let $six_net be routed to it ($(head -c 200 "$tmp/six.err"))"
      return 1
    fi
    six_added=1
  fi
  local a
  for a in "${six_net%%/*}1" "${six_net%%::/*}:$(printf %x 16499)::1"; do
    if ! ip -6 route get "$a" 2>/dev/null | grep -q "^local $a .*dev lo"; then
      six_why="$a is not routed to this machine"
      return 1
    fi
  done
}
# Only once everything the run started has stopped (bench_cleanup waits for them).
six_unroute() {
  [ "$six_added" = 1 ] || return 0
  ip -6 route del local "$six_net" dev lo 2>/dev/null || true
  six_added=0
}
trap 'bench_cleanup; six_unroute' EXIT INT TERM

# The admin UI service's stand-in (body_flood upstream) on the backends' cores at
# 127.0.0.1:$ui_port ($ui_pid), and the settings that point the gateway at it and let the
# console's sign-in reach Emby as the gateway does (the stand-in Emby's key, alice as the sync
# user), in $gw_settings.
console_backend() {
  local key user
  ui_port=$(free_port)
  taskset -c "$backend_cpus" "$flood" upstream "127.0.0.1:$ui_port" >"$tmp/ui.out" 2>&1 &
  ui_pid=$!
  pids+=("$ui_pid")
  wait_for "http://127.0.0.1:$ui_port/"
  key=$(sed -n 's/.*; api key //p' "$tmp/emby.log" | head -n 1)
  user=$(curl -fsS --max-time 5 -H "X-Emby-Token: $key" "http://127.0.0.1:$emby_port/Users" |
    jq -er 'first(.[] | select(.Name == "alice") | .Id)')
  gw_settings=(HALVO_ADMIN_UI_URL="http://127.0.0.1:$ui_port" HALVO_SYNC_API_KEY="$key"
    HALVO_SYNC_USER_ID="$user")
}
# The operator's console cookies ($console_cookie, never printed), from the console's sign-in
# with the admin token; false when the sign-in did not give both.
console_signin() {
  curl -s --max-time 10 -o /dev/null -D "$tmp/console.head" -X POST "http://$gw/install/login" \
    --data-urlencode username=alice --data-urlencode password=alice-password \
    --data-urlencode next=/admin/ --data-urlencode "adminToken=$admin_token" || true
  console_cookie=$(tr -d '\r' <"$tmp/console.head" |
    sed -n 's/^[Ss]et-[Cc]ookie: *\([^;]*\).*/\1/p' | paste -sd ';' - | sed 's/;/; /g')
  [[ $console_cookie == *halvo_installer=* && $console_cookie == *halvo_admin=* ]]
}

echo "gateway on cores $server_cpus, flood on $load_cpus, probes on $probe_cpus," \
  "backends on $backend_cpus; descriptors $(ulimit -n); load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "${gateway_binary:-}" ] && echo "gateway: $gateway_binary"
gateway
for name in sign-in admin admin200k radarr radarr100k upload home prefs59k household slowprefs; do
  check "$name"
done
echo "calm:"
probes "$probe_seconds_default" "$tmp/calm" sign-in admin radarr upload

for shape in $shapes; do
  # What it sends, and its goal: the count it is judged at, the most the gateway's memory may
  # grow by (MiB), and the probes that must not be answered 503 ("all", or their names).
  args=(--framing "$framing") goal_count=0 goal_mb=0 goal_probes=() own_count=0
  run_probes=(sign-in admin radarr upload) gw_settings=() hold=${HOLD:-20}
  probe_seconds=$probe_seconds_default probe_from="" beside="" per_conn_kib="" worst=0
  notices_after=0 listen_both=0 flood_v6=0 rightful=0 warn_goal=0 console=0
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
      args+=(--path /v1/analytics/events --bytes 130000 --declared 131072 --tokens "$tmp/bob-tokens1")
      goal_count=600 goal_probes=(all) ;;
    radarr)
      args+=(--path /hooks/radarr --bytes 1000000 --declared 1048576
        --header "Authorization: Bearer $radarr_token")
      goal_count=80 goal_probes=(upload) ;;
    chunkline)
      args=(--shape chunkline --path /v1/auth/login --bytes 60000)
      goal_count=6000 goal_mb=200 ;;
    televisions | televisions-prefs)
      args=(--framing declared --path /v1/analytics/events --bytes 130000 --declared 131072
        --header 'X-Halvo-Version: 1.0.0' --header 'X-Halvo-Protocol: 1' --tokens "$tmp/bob-tokens")
      own_count=1200 run_probes=(admin200k radarr100k prefs59k) goal_probes=("${run_probes[@]}")
      notices_after=65
      [ "$shape" = televisions-prefs ] && beside=prefs ;;
    slowsignin)
      slow_body=${SLOW_BODY:-8100/8192}
      args=(--framing declared --path /v1/auth/login --bytes "${slow_body%/*}"
        --declared "${slow_body#*/}" --header-bytes "${SLOW_HEADER:-8000}" --every 9
        --from 127.20.0.1 --addresses 3)
      own_count=16800 hold=${HOLD:-65} probe_seconds=${PROBE_SECONDS:-45} beside=churn
      gw_settings=(HALVO_TRUSTED_PROXIES=127.0.0.1) probe_from=127.30.0.1
      run_probes=(sign-in home admin radarr upload prefs59k) ;;
    onepeer)
      args=(--framing declared --path /v1/auth/login --bytes 7990 --declared 8000
        --header-bytes 6200 --from 127.20.0.1 --addresses 1)
      own_count=10000 ;;
    freeshare)
      args=(--framing declared --path /v1/auth/login --bytes 7990 --declared 8000
        --header-bytes 6200 --step 256)
      own_count=$table per_conn_kib=16.5 worst=1 ;;
    target | targetpairs)
      args=(--framing declared --path /v1/auth/login --bytes 0 --declared 8192 --query 8000
        --step 256)
      [ "$shape" = targetpairs ] && args+=(--query-pairs 1)
      own_count=$table worst=1 ;;
    fields)
      args=(--shape fields --path /v1/home --bytes 32000 --step 256)
      own_count=$table worst=1 ;;
    worst)
      # 13,000 of the freeshare shape's sign-ins, and beside them the rest of the table filled
      # with what draws on the shared memory and the upload rooms (beside_worst).
      args=(--framing declared --path /v1/auth/login --bytes 7990 --declared 8000
        --header-bytes 6200 --step 256)
      own_count=13000 worst=1 beside=worst ;;
    addresses | addresses6)
      # The freeshare shape's sign-ins, each from an address of its own, opened again the
      # moment the gateway ends it.
      args=(--framing declared --path /v1/auth/login --bytes 7990 --declared 8000
        --header-bytes 6200 --from 127.40.0.1 --addresses 16500 --reopen 1)
      own_count=16500 hold=${HOLD:-70} probe_seconds=${PROBE_SECONDS:-45} notices_after=70
      run_probes=(sign-in home admin radarr upload household slowprefs) rightful=1 warn_goal=1
      if [ "$shape" = addresses6 ]; then
        if ! six_route; then
          echo
          echo "== $shape"
          echo "($shape) skipped: $six_why"
          echo "($shape) skipped: $six_why" >>"$tmp/goals"
          continue
        fi
        args+=(--from "${six_net%%/*}1")
        listen_both=1 flood_v6=1
      fi ;;
    consoleuploads)
      # The operator's uploads through the console's proxy, held after 31 of their 32 MiB (a
      # byte every 9 s: the stall limit, 30 s, would end them within the hold).
      args=(--framing declared --path /admin/upload --bytes $((31 << 20)) --declared $((32 << 20))
        --content-type application/octet-stream --every 9 --from 127.24.0.1 --addresses 1)
      own_count=16 goal_count=16 goal_mb=64 hold=${HOLD:-70} probe_seconds=${PROBE_SECONDS:-45}
      notices_after=70 run_probes=(sign-in home admin radarr) warn_goal=1 console=1
      beside=seventeenth
      console_backend ;;
    *) echo "unknown shape $shape" >&2; exit 2 ;;
  esac
  echo
  echo "== $shape"
  gateway "${gw_settings[@]}"
  head -n 1 "$tmp/bob-tokens" >"$tmp/bob-tokens1"
  flood_to=$gw
  [ "$flood_v6" = 1 ] && flood_to="[::1]:$gw_port"
  if [ "$console" = 1 ]; then
    ui_answer=""
    console_signin &&
      ui_answer=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' \
        -H "Cookie: $console_cookie" -H 'Content-Type: application/octet-stream' \
        --data-binary 'bench' "http://$gw/admin/upload")
    if [ "$ui_answer" != 200 ]; then
      echo "($shape) skipped: the console's sign-in or its proxy did not answer as it should" \
        "(an upload through it answered ${ui_answer:-nothing}; the gateway's log:" \
        "$(tail -n 3 "$tmp/gateway.log" | tr '\n' ' '))" | tee -a "$tmp/goals"
      kill "$ui_pid" 2>/dev/null || true
      continue
    fi
    args+=(--header "Cookie: $console_cookie")
  fi
  if [ "$own_count" -gt 0 ]; then
    shape_counts=$own_count
  else
    shape_counts=$(printf '%s\n' $counts $goal_count | awk '$1 > 0' | sort -nu)
  fi
  for count in $shape_counts; do
    echo
    if [ "$count" -gt "$most_connections" ]; then
      echo "($shape) $count connections: skipped, the descriptor limit ($(ulimit -n)) allows" \
        "$most_connections"
      continue
    fi
    echo "($shape) $count connections, held $hold s; load average $(cut -d' ' -f1-3 /proc/loadavg):"
    most=()
    [ "$count" -eq "$goal_count" ] && [ "$goal_mb" -gt 0 ] && most=(--most-mb "$goal_mb")
    [ "$worst" = 1 ] && most=(--most-mb "$worst_mib")
    log_from=$(($(wc -l <"$tmp/gateway.log") + 1))
    began=$SECONDS
    rm -f "$tmp/ready"
    taskset -c "$load_cpus" "$flood" "$flood_to" "${args[@]}" --count "$count" --seconds "$hold" \
      --after "$after" --pid "$gw_pid" --ready "$tmp/ready" "${most[@]}" >"$tmp/flood.out" &
    flood_pid=$!
    beside_pids=()
    if [ "$beside" = prefs ]; then
      taskset -c "$load_cpus" "$flood" "$gw" --framing declared --method PUT \
        --path /v1/preferences --bytes 20000 --declared 65536 --from 127.21.0.1 \
        --header 'X-Halvo-Version: 1.0.0' --header 'X-Halvo-Protocol: 1' \
        --tokens "$tmp/bob-tokens" --count 1500 --seconds "$hold" --after 0 >"$tmp/beside.out" &
      beside_pids+=($!)
    fi
    [ "$beside" = worst ] && beside_worst
    while [ ! -e "$tmp/ready" ] && kill -0 "$flood_pid" 2>/dev/null; do sleep 0.1; done
    if [ "$beside" = churn ]; then
      for from in 127.20.0.4 127.20.0.5; do
        taskset -c "$load_cpus" "$probe" churn "$gw" --from "$from" --rate 1500 \
          --seconds $((probe_seconds + 5)) >"$tmp/churn.$from" &
        beside_pids+=($!)
      done
    fi
    if [ "$beside" = seventeenth ]; then
      # One upload more than the door's slots, from another of the operator's addresses.
      taskset -c "$load_cpus" "$flood" "$flood_to" "${args[@]}" --count 1 --bytes 1048576 \
        --from 127.24.0.2 --seconds 5 --after 0 >"$tmp/seventeenth.out" 2>&1 &
      beside_pids+=($!)
    fi
    placed=$(runtime)
    probes "$probe_seconds" "$tmp/probes" "${run_probes[@]}"
    held=$(runtime)
    wait "$flood_pid"
    [ ${#beside_pids[@]} -gt 0 ] && wait "${beside_pids[@]}"
    grep -v '^goal: ' "$tmp/flood.out" | sed 's/^/  /'
    if [ "$beside" = prefs ]; then
      echo "  beside it, bob's settings:"
      sed 's/^/    /' "$tmp/beside.out"
    fi
    [ "$beside" = churn ] && cat "$tmp"/churn.* | sed 's/^/  /'
    if [ "$beside" = worst ]; then
      for part in strangers members radarr admin uploads; do
        echo "  beside it, $part:"
        head -n 2 "$tmp/worst.$part" | sed 's/^/    /'
      done
    fi
    if [ "$beside" = seventeenth ]; then
      echo "  beside it, a 17th upload:"
      head -n 2 "$tmp/seventeenth.out" | sed 's/^/    /'
    fi
    if [ "$console" = 1 ]; then
      kill -TERM "$ui_pid" 2>/dev/null || true
      wait "$ui_pid" 2>/dev/null || true
      sed 's/^/  /' "$tmp/ui.out"
    fi
    [ -n "$probe_from" ] && echo "  (the probes from $probe_from on, one address each)"
    echo "  engine as the flood was placed: $placed"
    echo "  engine after the probes:        $held"
    bound_lines=0 bound_twice=0
    # The notices a minute's limit held back are told once their minute has passed.
    if [ $((SECONDS - began)) -lt "$notices_after" ]; then
      echo "  (waiting $((notices_after - (SECONDS - began))) s more for the notices held back)"
      sleep $((notices_after - (SECONDS - began)))
    fi
    bound_notices "$log_from"
    [ "$warn_goal" = 1 ] && warn_lines "$log_from"
    run="$shape $count"
    { grep '^goal: ' "$tmp/flood.out" || true; } | while read -r _ verdict; do goal "$run" "$verdict"; done
    if [ "$count" -eq "$goal_count" ] || [ "$own_count" -gt 0 ]; then
      if [ ${#goal_probes[@]} -gt 0 ]; then
        if [ "${goal_probes[0]}" = all ]; then
          no_503 "$run" "$tmp/probes" "any probe" "${run_probes[@]}"
        else
          no_503 "$run" "$tmp/probes" "${goal_probes[*]}" "${goal_probes[@]}"
        fi
      fi
    fi
    case $shape in
      televisions*)
        ok=0
        [ "$bound_lines" -gt 0 ] && [ "$bound_twice" = 0 ] && ok=1
        goal "$run" "the log names the refusals, at most a line a minute for each loss and bound: $(verdict $ok)" ;;
      slowsignin)
        share=$(awk '{ for (i = 1; i <= NF; i++) if ($i == "served") { s += $(i + 1); t += $(i + 3) } }
                     END { printf "%.2f", t ? 100 * s / t : 0 }' "$tmp/probes")
        goal "$run" "at least 99% of the six clients' requests served ($share%): $(verdict "$(awk -v s="$share" 'BEGIN { print (s >= 99) }')")"
        longest=$(awk '/ended by the server:/ { for (i = 1; i <= NF; i++) if ($i == "max") m = $(i + 1) + 0
                                                 for (i = 1; i <= NF; i++) if ($i == "oldest") o = $(i + 1) + 0 }
                       END { print (m > o ? m : o) }' "$tmp/flood.out")
        goal "$run" "every slow sign-in ended within 60 s (the longest lived $longest s): $(verdict "$(awk -v l="$longest" 'BEGIN { print (l <= 60) }')")" ;;
      consoleuploads)
        ok=0
        grep -q 'answered: 1 x 503;' "$tmp/seventeenth.out" && ok=1
        goal "$run" "the 17th upload answered 503 ($(sed -n 's/.*answered: \([^;]*\);.*/\1/p' "$tmp/seventeenth.out" | head -n 1)): $(verdict $ok)" ;;
      onepeer)
        one=$(sed -n 's/.*one address at most \([0-9]*\).*/\1/p' "$tmp/flood.out")
        goal "$run" "one address held at most half the table, $((table / 2)) ($one): $(verdict "$(( one <= table / 2 ))")" ;;
    esac
    if [ "$rightful" = 1 ]; then
      while read -r name served total; do
        share=$(awk -v s="$served" -v t="$total" 'BEGIN { printf "%.2f", t ? 100 * s / t : 0 }')
        goal "$run" "$name served at least 99% of the time ($served of $total, $share%): $(verdict "$(awk -v s="$share" 'BEGIN { print (s >= 99) }')")"
      done < <(awk '{ for (i = 1; i <= NF; i++) if ($i == "served") print $1, $(i + 1), $(i + 3) }' "$tmp/probes")
    fi
    [ "$warn_goal" = 1 ] &&
      goal "$run" "at most 60 WARN lines a minute but the probes' own requests ($warn_minute): $(verdict "$(( warn_minute <= 60 ))")"
    if [ -n "$per_conn_kib" ]; then
      kib=$(sed -n 's/.*still open at the end of the hold: \([0-9.]*\) KiB.*/\1/p' "$tmp/flood.out")
      goal "$run" "at most $per_conn_kib KiB a connection ($kib KiB): $(verdict "$(awk -v k="$kib" -v m="$per_conn_kib" 'BEGIN { print (k != "" && k + 0 <= m + 0) }')")"
    fi
    [ -n "${LOGS:-}" ] && mkdir -p "$LOGS" && cp "$tmp/gateway.log" "$LOGS/$shape-$count.log"
    kill -0 "$gw_pid" 2>/dev/null || { echo "the gateway has exited" >&2; exit 1; }
    echo "  load average $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
echo
echo "goals:"
if [ -e "$tmp/goals" ]; then sed 's/^/  /' "$tmp/goals"; else echo "  none judged"; fi
