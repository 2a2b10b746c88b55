#!/usr/bin/env bash
# The time velmo-docker-authz adds to a `docker create` of an image that is already pulled and
# verified: creates without the plugin, with the plugin and a kept verdict, and with the plugin
# verifying every time (--cache-ttl 0s) against a local copy of the log that is already synced.
# Runs as root; starts velmo-logd, a registry, the plugin and its own dockerd in a temporary folder.
# Usage: bench/docker_authz.sh [creates per round, default 20] [release build, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-20}
build=$(cd "${2:-build/release}" && pwd)
velmo_bin="$build/src/cli/velmo"
logd_bin="$build/src/server/velmo-logd"
authz_bin="$build/src/docker/velmo-docker-authz"
[ "$(id -u)" = 0 ] || { echo "bench/docker_authz.sh runs as root (it starts dockerd)" >&2; exit 2; }

work=$(mktemp -d /tmp/velmo-docker-bench.XXXXXX)
chmod 700 "$work"
name="velmo-bench-$$"
plugin_sock="/run/docker/plugins/$name.sock"
pids=()
dockerd_pid=""
plugin_pid=""
stop_dockerd() {
  if [ -n "$dockerd_pid" ]; then kill "$dockerd_pid" 2>/dev/null || true; wait "$dockerd_pid" 2>/dev/null || true; dockerd_pid=""; fi
}
stop_plugin() {
  if [ -n "$plugin_pid" ]; then kill "$plugin_pid" 2>/dev/null || true; wait "$plugin_pid" 2>/dev/null || true; plugin_pid=""; fi
}
cleanup() {
  stop_dockerd
  stop_plugin
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_for() {  # url
  for _ in $(seq 1 100); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! $1 did not come up" >&2; return 1
}

export VELMO_LOGD_PASSPHRASE=bench-log-passphrase
log_port=$(free_port)
"$logd_bin" --listen "127.0.0.1:$log_port" --db "$work/log.db" --key "$work/log.key" --quiet 2>"$work/logd.log" &
pids+=($!)
unset VELMO_LOGD_PASSPHRASE
wait_for "http://127.0.0.1:$log_port/api/v1/log-key"

reg_port=$(free_port)
printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s/registry\nhttp:\n  addr: 127.0.0.1:%s\n' \
  "$work" "$reg_port" >"$work/registry.yml"
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$reg_port/v2/"
registry="127.0.0.1:$reg_port"

# One uncompressed tar layer holding /seed, and a config naming it.
mkdir -p "$work/layer"
echo bench >"$work/layer/seed"
tar -C "$work/layer" -cf "$work/layer.tar" seed
ldig="sha256:$(sha256sum "$work/layer.tar" | cut -d' ' -f1)"
printf '{"architecture":"amd64","os":"linux","config":{"Cmd":["/seed"]},"rootfs":{"type":"layers","diff_ids":["%s"]}}' "$ldig" >"$work/config.json"
cdig="sha256:$(sha256sum "$work/config.json" | cut -d' ' -f1)"
for blob in "$work/config.json" "$work/layer.tar"; do
  dig="sha256:$(sha256sum "$blob" | cut -d' ' -f1)"
  loc=$(curl -fsS -D - -o /dev/null -X POST "http://$registry/v2/bench/app/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  case "$loc" in http*) ;; *) loc="http://$registry$loc" ;; esac
  case "$loc" in *\?*) loc="$loc&digest=$dig" ;; *) loc="$loc?digest=$dig" ;; esac
  curl -fsS -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' --data-binary @"$blob" "$loc"
done
printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%d,"digest":"%s"},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar","size":%d,"digest":"%s"}]}' \
  "$(stat -c %s "$work/config.json")" "$cdig" "$(stat -c %s "$work/layer.tar")" "$ldig" |
  curl -fsS -o /dev/null -X PUT -H 'Content-Type: application/vnd.docker.distribution.manifest.v2+json' --data-binary @- \
    "http://$registry/v2/bench/app/manifests/1.0"
image="$registry/bench/app:1.0"

export VELMO_HOME="$work/home" VELMO_SERVER="http://127.0.0.1:$log_port" DOCKER_CONFIG="$work/docker"
export VELMO_PASSPHRASE=bench-passphrase
"$velmo_bin" key init --name bench >/dev/null
"$velmo_bin" key register --name bench >/dev/null
"$velmo_bin" sign "$image" --name bench >/dev/null
root_id=$(sed -n 's/.*"root_id": "\(k_root_[a-z2-7]*\)".*/\1/p' "$VELMO_HOME/keys/bench.json")
printf 'rules:\n  - match: %s/bench/*\n    roots: [%s]\n' "$registry" "$root_id" >"$work/policy.yaml"
# The plugin's home holds a synced copy of the log before anything is timed.
"$velmo_bin" verify "$image" --policy "$work/policy.yaml" >/dev/null

start_dockerd() {  # extra flags
  echo '{}' >"$work/daemon.json"
  /usr/sbin/dockerd --config-file "$work/daemon.json" --data-root "$work/data" --exec-root "$work/exec" \
    --pidfile "$work/docker.pid" -H "unix://$work/docker.sock" --iptables=false --ip6tables=false --bridge=none \
    "$@" >"$work/dockerd.log" 2>&1 &
  dockerd_pid=$!
  for _ in $(seq 1 300); do
    [ "$(curl -fsS --unix-socket "$work/docker.sock" http://docker/_ping 2>/dev/null)" = OK ] && return 0
    sleep 0.1
  done
  echo "!! dockerd did not come up" >&2; tail -20 "$work/dockerd.log" >&2; return 1
}
start_plugin() {  # cache ttl
  stop_plugin
  mkdir -p /run/docker/plugins
  "$authz_bin" --socket "$plugin_sock" --policy "$work/policy.yaml" --velmo "$velmo_bin" --cache-ttl "$1" \
    2>>"$work/authz.log" &
  plugin_pid=$!
  for _ in $(seq 1 100); do [ -S "$plugin_sock" ] && return 0; sleep 0.05; done
  echo "!! the plugin did not come up" >&2; return 1
}
docker_() { /usr/bin/docker -H "unix://$work/docker.sock" "$@"; }
# round <label>: n creates, one at a time; prints the median and the mean in milliseconds.
round() {
  local label=$1 times=() t0 t1
  for _ in $(seq 1 "$n"); do
    t0=$(date +%s%N)
    docker_ create "$image" >/dev/null
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" '
    { v[NR] = $1; s += $1 }
    END { printf "%-44s median %7.1f ms   mean %7.1f ms   (%d creates)\n", label, v[int((NR + 1) / 2)] / 1000, s / NR / 1000, NR }'
}

start_dockerd
docker_ pull "$image" >/dev/null
round "docker create, no plugin"
stop_dockerd

start_plugin 1h
start_dockerd --authorization-plugin="$name"
docker_ create "$image" >/dev/null  # the first create verifies; the verdict is kept
round "docker create, plugin, kept verdict"
start_plugin 0s
round "docker create, plugin, verified each time"
