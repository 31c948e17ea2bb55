#!/usr/bin/env bash
# The installer page in a real headless Chromium: builds the release gateway and the stand-in
# Emby, starts a throwaway PostgreSQL and Redis, the stand-in Emby and the gateway on loopback,
# publishes a release with hostile notes through the upload endpoint, then drives Debian's
# chromium with playwright-core (install_page.mjs): sign in as alice, see the release, download
# it, and check that hostile notes and destinations stay text. The browser opens the gateway as
# a household member on the LAN would, by a name that is not localhost (halvo.lan, mapped to
# loopback inside the browser) over plain http, where it keeps no Secure cookie; the gateway's
# public address says so, and its start warns of it. Screenshots and the downloaded APK go to
# OUT (default build/browser-test). Not part of scripts/test: it needs chromium and the npm
# registry, and takes a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$root"
here=server/testing/browser
out=${OUT:-$root/build/browser-test}

scripts/deps
command -v chromium >/dev/null || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends chromium; }
command -v node >/dev/null || { echo "node is needed (apt-get install nodejs npm)" >&2; exit 1; }
[ -d "$here/node_modules/playwright-core" ] || (cd "$here" && npm install --no-audit --no-fund --silent)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build/release -j "${HALVO_BUILD_JOBS:-$(nproc)}" --target halvo-server halvo-fake-emby >/dev/null
gateway_bin=build/release/server/cmd/halvo-server/halvo-server
fake_emby_bin=build/release/server/testing/cmd/halvo-fake-emby/halvo-fake-emby

. scripts/lib/services.sh
tmp=$(mktemp -d /tmp/halvo-browser.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  backends_stop "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
backends_start "$tmp"

emby_port=$(free_port)
"$fake_emby_bin" --addr "127.0.0.1:$emby_port" --quiet >"$tmp/fake-emby.log" 2>&1 &
pids+=($!)
key=""
for _ in $(seq 100); do
  key=$(sed -n 's/.*; api key //p' "$tmp/fake-emby.log")
  [ -n "$key" ] && break
  sleep 0.1
done
[ -n "$key" ] || { cat "$tmp/fake-emby.log" >&2; exit 1; }
emby=http://127.0.0.1:$emby_port
alice=$(curl -fsS --max-time 5 -H "X-Emby-Token: $key" "$emby/Users" |
  python3 -c 'import json, sys; print(next(u["Id"] for u in json.load(sys.stdin) if u["Name"] == "alice"))')

port=$(free_port)
gw=http://127.0.0.1:$port
lan=http://halvo.lan:$port
publish_token=$(random_secret)
mkdir -p "$tmp/logs"
HALVO_LISTEN_ADDR=127.0.0.1:$port \
HALVO_EMBY_URL=$emby \
HALVO_DATABASE_URL=$HALVO_TEST_DATABASE_URL \
HALVO_REDIS_URL=$HALVO_TEST_REDIS_URL \
HALVO_SECRETS_KEY=$(random_secret) \
HALVO_SYNC_API_KEY=$key HALVO_SYNC_USER_ID=$alice \
HALVO_RELEASE_PUBLISH_TOKEN=$publish_token \
HALVO_PUBLIC_URL=$lan \
HALVO_RELEASE_DIR=$tmp/releases \
HALVO_ADMIN_TOKEN=$(random_secret) \
HALVO_ADMIN_UI_URL=http://127.0.0.1:$(free_port) \
HALVO_LOG_HISTORY_PATH=$tmp/logs/events.jsonl \
  "$gateway_bin" >"$tmp/gateway.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  curl -fs -o /dev/null "$gw/healthz" && break
  sleep 0.05
done

# A small APK: a ZIP with its manifest at the top.
python3 - "$tmp/app-release.apk" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("AndroidManifest.xml", "<manifest package=\"nz.halvo.tv\"/>")
    z.writestr("classes.dex", bytes(range(256)) * 8192)
PY
notes='New home screen. <script>alert("notes")</script><img src=x onerror=alert(2)> & "quotes" + more'
curl -fsS -H "Authorization: Bearer $publish_token" -F version=1.4.0 -F mandatory=false \
  -F "notes=$notes" -F "apk=@$tmp/app-release.apk" "$gw/admin/api/release" >"$tmp/published.json"

rm -rf "$out"
status=0
warning="installer and console passwords and cookies cross the network in clear"
if grep "WARN.*$warning" "$tmp/gateway.log" | grep "setting=HALVO_PUBLIC_URL" | grep -q "url=$lan"; then
  echo "ok   the start warns that the installer's passwords and cookies cross the network in clear"
else
  echo "FAIL the start warns that the installer's passwords and cookies cross the network in clear"
  status=1
fi
node "$here/install_page.mjs" "$lan" "$tmp/app-release.apk" "$notes" "$out" || status=$?
[ "$status" -eq 0 ] || { echo "--- gateway log" >&2; tail -n 40 "$tmp/gateway.log" >&2; }
exit "$status"
