#!/usr/bin/env bash
# Figures for the client against a hostile log and for runs that share one home:
#
#   bench/client_faults.sh [ROUNDS]
#
# 1. A log that claims a tree of a billion entries under a checkpoint it did not sign, and
#    answers every page with 1,000 entries of 100 KiB: the entry requests velmo makes and its
#    peak memory.
# 2. ROUNDS rounds (default 200) of two `velmo verify` runs of different tags at once on one
#    home: rounds that lost a tag's number, and rounds that left the state file unreadable.
# Uses the programs in $BUILD (default build/release).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/build/release}
ROUNDS=${1:-200}
VELMO=$BUILD/src/cli/velmo
LOGD=$BUILD/src/server/velmo-logd
DIR=$(mktemp -d "${TMPDIR:-/tmp}/velmo-faults.XXXXXX")
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$DIR"; }
trap cleanup EXIT

VELMO_LOGD_PASSPHRASE=bench-passphrase "$LOGD" --listen 127.0.0.1:0 --db "$DIR/log.db" --key "$DIR/log.key" \
  --quiet 2>"$DIR/logd.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "listening on" "$DIR/logd.log" 2>/dev/null && break; sleep 0.1; done
LOG=http://$(sed -n 's/.*listening on \([^ "]*\).*/\1/p' "$DIR/logd.log" | head -1)

echo "== 1. a log that claims a billion entries without signing them"
cat >"$DIR/hostile.py" <<'PY'
import http.server, json, sys, threading
key = json.loads(open(sys.argv[2]).read())
count = {"entries": 0}
body = "A" * (100 * 1024)
page = json.dumps({"entries": [{"index": i, "kind": "tag", "slot": i + 1, "unix": 0, "body": body}
                               for i in range(1000)]}).encode()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, b):
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def do_GET(self):
        if self.path.startswith("/api/v1/log-key"): self.send(json.dumps(key).encode())
        elif self.path.startswith("/api/v1/checkpoint"):
            self.send(json.dumps({"tree_size": 10**9, "root": "00" * 32, "note": "velmo.log/v1\nsize 1000000000\n",
                                  "note_hash": "00" * 32, "time": "2026-01-01T00:00:00Z", "unix": 0}).encode())
        elif self.path.startswith("/api/v1/entries"):
            count["entries"] += 1
            with open(sys.argv[3], "w") as f: f.write(str(count["entries"]))
            self.send(page)
        else: self.send_response(404); self.end_headers()
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
srv.serve_forever()
PY
curl -s "$LOG/api/v1/log-key" >"$DIR/key.json"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo 0 >"$DIR/count"
python3 "$DIR/hostile.py" "$PORT" "$DIR/key.json" "$DIR/count" &
PIDS+=($!)
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/v1/log-key" && break; sleep 0.1; done
set +e
VELMO_HOME=$DIR/hostile-home VELMO_SERVER=http://127.0.0.1:$PORT timeout 120 /usr/bin/time -v \
  "$VELMO" verify localhost:1/acme/app:1 --digest "sha256:$(printf 'a%.0s' $(seq 64))" >"$DIR/hostile.out" 2>"$DIR/hostile.time"
status=$?
set -e
echo "exit status $status; entry requests $(cat "$DIR/count"); peak RSS $(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$DIR/hostile.time") KiB"
cat "$DIR/hostile.out"; sed -n "/velmo:/p" "$DIR/hostile.time"

echo "== 2. two verify runs at once on one home, $ROUNDS rounds"
export VELMO_PASSPHRASE=bench-passphrase VELMO_SERVER=$LOG
D=sha256:$(printf 'b%.0s' $(seq 64))
VELMO_HOME=$DIR/publisher "$VELMO" key init --name acme >/dev/null
VELMO_HOME=$DIR/publisher "$VELMO" key register --name acme >/dev/null
VELMO_HOME=$DIR/publisher "$VELMO" sign localhost:1/acme/app:one --name acme --digest "$D" >/dev/null
VELMO_HOME=$DIR/publisher "$VELMO" sign localhost:1/acme/app:two --name acme --digest "$D" >/dev/null
VELMO_HOME=$DIR/template "$VELMO" log >/dev/null
lost=0
damaged=0
for r in $(seq "$ROUNDS"); do
  rm -rf "$DIR/consumer"
  cp -a "$DIR/template" "$DIR/consumer"
  VELMO_HOME=$DIR/consumer "$VELMO" verify localhost:1/acme/app:one --digest "$D" >/dev/null &
  a=$!
  VELMO_HOME=$DIR/consumer "$VELMO" verify localhost:1/acme/app:two --digest "$D" >/dev/null &
  b=$!
  wait $a || true
  wait $b || true
  if ! python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$DIR/consumer/state" 2>/dev/null; then
    damaged=$((damaged + 1))
  elif [ "$(grep -c '"localhost:1/acme/app:\(one\|two\)": 1' "$DIR/consumer/state")" != 2 ]; then
    lost=$((lost + 1))
  fi
done
echo "rounds $ROUNDS; rounds that lost a number $lost; rounds that left the state unreadable $damaged"
