#!/usr/bin/env bash
# The Release server under wrk (one thread, one connection), the way a browser or a script reaches
# it: a fresh data folder, six simulated UDP boards (tools/board-sim) as six controllers, 102
# devices made through the REST API, then
#   - GET /api/hardware/devices/:id of a sensor and of a pump, and GET /api/hardware/devices,
#   - the server's resident memory after the device-list load (/proc/PID/status),
#   - SQLite building the list's joined JSON itself over the same file (python3's sqlite3),
#   - POST /api/hardware/command ON to the pump on its board, beside a raw UDP echo of a board
#     request's size (vm_bench's BM_RawUdpEcho) run just after it.
#
#   bench/rest_load.sh [BUILD_DIR] [SECONDS]      (defaults: build/release, 10)
#
# With VM_REST_LOAD_PERF=DIR each wrk run is also recorded by `perf record -g` on the server
# (DIR/<n>.data, one per figure, in the order printed). With VM_REST_LOAD_KEEP=1 the data folder
# is kept (its path is printed last).
#
# Needs wrk, curl and python3 (scripts/setup installs them) and the targets vornamarks,
# board-sim and vm_bench of BUILD_DIR. Prints one line per figure; leaves nothing behind.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
seconds="${2:-10}"
server="$build/src/app/vornamarks"
sim="$build/tools/board-sim/board-sim"
bench="$build/bench/vm_bench"
for f in "$server" "$sim"; do
  [ -x "$f" ] || { echo "rest_load: $f is not built" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "rest_load: wrk is not installed (scripts/setup)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vm-rest-load-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${VM_REST_LOAD_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {  # a port nothing listens on right now ($1: tcp or udp)
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=="tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}

echo '{}' >"$work/board.json"
boards=()
for i in 0 1 2 3 4 5; do
  "$sim" --script "$work/board.json" --udp 0 </dev/null >"$work/board-$i.out" 2>&1 &
  pids+=($!)
done
for i in 0 1 2 3 4 5; do
  for _ in $(seq 100); do grep -q '^UDP ' "$work/board-$i.out" && break; sleep 0.05; done
  boards+=("$(awk '/^UDP /{print $2; exit}' "$work/board-$i.out")")
done

http_port="$(free_port tcp)"
mqtt_port="$(free_port tcp)"
sleep_port="$(free_port udp)"
(cd "$work" && exec env "SERVER.PORT=$http_port" "MQTT.PORT=$mqtt_port" "VM_DEEP_SLEEP_PORT=$sleep_port" \
  "SERVER.MODE=release" "SERVER.OPEN_BROWSER=false" "VM_INSTANCE_NAME=vm-rest-load-$$" \
  VM_UPDATE_BASE_URL=http://127.0.0.1:9 VM_TELEGRAM_API_URL=http://127.0.0.1:9 VM_DOH_URL=http://127.0.0.1:9 \
  "$server" </dev/null >"$work/server.out" 2>&1) &
server_pid=$!
pids+=("$server_pid")
base="http://127.0.0.1:$http_port"
for _ in $(seq 300); do curl -fs "$base/health" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fs "$base/health" >/dev/null || { echo "rest_load: the server did not start" >&2; tail "$work/server.out" >&2; exit 1; }
# The process that listens (env execs the server, so it is the same one).
pid="$server_pid"

# Six controllers of three kinds on the six boards, 17 devices each: pumps and sensors on the
# digital ports, probes on the analog ones, a distance sensor on the I2C bus where they run out.
ids="$(python3 - "$base" "$root/config/controllers" "${boards[@]}" <<'EOF'
import glob, json, sys, time, urllib.request
base, catalog, boards = sys.argv[1], sys.argv[2], sys.argv[3:]
def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")
ports = {}
for path in glob.glob(catalog + "/*.json"):
    t = json.load(open(path))
    free = [p for p in t.get("ports", []) if not p.get("reserved")]
    ports[t["key"]] = ([p["id"] for p in free if p.get("type") == "digital"],
                       [p["id"] for p in free if p.get("type") == "analog"])
kinds = ["ESP32_WROOM_32", "Arduino_Uno_R4_WiFi", "Arduino_Mega_2560"]
digital_sensors = ["dht22_temp", "ds18b20_waterproof_temp_sensor", "water_flow_sensor", "dht22_humidity"]
made = {}
for c, port in enumerate(boards):
    kind = kinds[c % len(kinds)]
    ctl = call("POST", "/api/hardware/controllers", {"name": f"Controller {c}", "type": kind, "isActive": True,
               "connection": {"type": "network", "ip": "127.0.0.1", "port": int(port)}})["data"]["id"]
    call("POST", f"/api/hardware/controllers/{ctl}/refresh", {})
    for _ in range(200):
        if call("GET", f"/api/hardware/controllers/{ctl}")["data"].get("status") == "online":
            break
        time.sleep(0.05)
    digital, analog = list(ports[kind][0]), list(ports[kind][1])
    for k in range(17):
        if k < 3:
            body = {"name": f"Pump {c}.{k}", "type": "ACTUATOR", "config": {"driverId": "pump_generic"},
                    "hardware": {"parentId": ctl, "port": digital.pop(0)}}
        elif digital and (k < 10 or not analog):
            body = {"name": f"Sensor {c}.{k}", "type": "SENSOR",
                    "config": {"driverId": digital_sensors[(c + k) % len(digital_sensors)]},
                    "hardware": {"parentId": ctl, "port": digital.pop(0)}, "tags": [f"zone-{c}", "bench"]}
        elif analog:
            body = {"name": f"Probe {c}.{k}", "type": "SENSOR", "config": {"driverId": "capacitive_soil_moisture"},
                    "hardware": {"parentId": ctl, "port": analog.pop(0)}, "tags": [f"zone-{c}", "bench"]}
        else:  # a distance sensor on the I2C bus
            body = {"name": f"Level {c}.{k}", "type": "SENSOR", "config": {"driverId": "ultrasonic_sensor_urm09"},
                    "hardware": {"parentId": ctl, "port": "I2C_BUS_1"}}
        made[(c, k)] = call("POST", "/api/hardware/devices", body)["data"]["id"]
count = len(call("GET", "/api/hardware/devices")["data"])
# A sensor on the first board (ESP32) and a pump on the second (Uno R4 WiFi).
print(made[(0, 5)], made[(1, 0)], count)
EOF
)"
read -r sensor pump count <<<"$ids"
echo "devices: $count (sensor $sensor, pump $pump), load $(cut -d' ' -f1-3 /proc/loadavg)"

p50() {  # wrk's median latency in microseconds
  awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); print v } else if (v ~ /ms$/) { sub(/ms/, "", v); print v * 1000 } else { sub(/s/, "", v); print v * 1e6 } }'
}
ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }  # the server's user and system time
runs=0
run_wrk() {  # $1 label, $2 url, [$3 lua script]
  local out perf_pid=""
  runs=$((runs + 1))
  if [ -n "${VM_REST_LOAD_PERF:-}" ]; then
    mkdir -p "$VM_REST_LOAD_PERF"
    perf record -q -g -p "$pid" -o "$VM_REST_LOAD_PERF/$runs.data" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local cpu0
  cpu0="$(cpu_ticks)"
  if [ $# -ge 3 ]; then
    out="$(wrk -t1 -c1 -d"${seconds}s" --latency -s "$3" "$2")"
  else
    out="$(wrk -t1 -c1 -d"${seconds}s" --latency "$2")"
  fi
  if [ -n "$perf_pid" ]; then wait "$perf_pid" || true; fi
  local cpu1 requests non2xx
  cpu1="$(cpu_ticks)"
  requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ { print $NF }' <<<"$out")"
  echo "$1: p50 $(p50 <<<"$out") us, $requests requests, server CPU $(((cpu1 - cpu0) * 1000000 / ticks / requests)) us each${non2xx:+, $non2xx not 2xx}"
}

rss() { awk '/^VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$pid/status"; }
echo "rss idle: $(rss)"
run_wrk "GET one device (sensor)" "$base/api/hardware/devices/$sensor"
run_wrk "GET one device (pump)" "$base/api/hardware/devices/$pump"
run_wrk "GET device list" "$base/api/hardware/devices"
echo "rss after the list's load: $(rss)"
curl -fs "$base/api/hardware/devices" -o "$work/list.json"
echo "list answer: $(stat -c %s "$work/list.json") bytes"

# SQLite itself: the devices joined to their controllers, as one JSON array, over the same file.
python3 - "$work" <<'EOF'
import glob, sqlite3, sys, time
sql = """SELECT json_group_array(json(row)) FROM (SELECT json_object(
'id', d.id, 'name', d.name, 'model', d.model, 'analyticsLabel', d.analytics_label, 'type', d.type,
'isEnabled', json(CASE WHEN d.is_enabled THEN 'true' ELSE 'false' END), 'status', d.status,
'subStatus', d.sub_status, 'lastConnectionCheck', d.last_connection_check, 'tags', json(d.tags),
'group', d.`group`, 'hardware', json(d.hardware), 'config', json(d.config), 'metadata', json(d.metadata),
'dashboardPinned', json(CASE WHEN d.dashboard_pinned THEN 'true' ELSE 'false' END),
'dashboardOrder', d.dashboard_order, 'controllerOrder', d.controller_order, 'baseUnit', d.base_unit,
'displayUnit', d.display_unit, 'displayUnits', json(d.display_units), 'calibrations', json(d.calibrations),
'lastReading', json(d.last_reading), 'resourceRole', d.resource_role, 'parentDeviceId', d.parent_device_id,
'parentController', CASE WHEN c.id IS NULL THEN NULL ELSE json_object(
'id', c.id, 'name', c.name, 'description', c.description, 'macAddress', c.mac_address, 'type', c.type,
'status', c.status, 'lastConnectionCheck', c.last_connection_check,
'isActive', json(CASE WHEN c.is_active THEN 'true' ELSE 'false' END), 'ports', json(c.ports),
'capabilities', json(c.capabilities), 'features', json(c.features), 'connection', json_object(
'type', c.conn_type, 'serialPort', c.conn_serial_port, 'baudRate', c.conn_baud_rate, 'ip', c.conn_ip,
'port', c.conn_port, 'mqttId', c.conn_mqtt_id, 'mqttAuth', c.conn_mqtt_auth, 'mqttUrl', c.conn_mqtt_url),
'electrical_specs', json(c.electrical_specs), 'CreatedAt', c.created_at, 'UpdatedAt', c.updated_at,
'DeletedAt', c.deleted_at, 'operationMode', c.operation_mode, 'sleepInterval', c.sleep_interval,
'wifiRetries', c.wifi_retries, 'wifiRetryDelay', c.wifi_retry_delay) END,
'created_at', d.created_at, 'updated_at', d.updated_at, 'deleted_at', d.deleted_at) AS row
FROM devices d LEFT JOIN devices p ON p.id = d.parent_device_id AND p.deleted_at IS NULL
LEFT JOIN controllers c ON c.deleted_at IS NULL AND c.id = COALESCE(NULLIF(json_extract(d.hardware,
'$.parentId'), ''), json_extract(p.hardware, '$.parentId'))
WHERE d.deleted_at IS NULL ORDER BY d.controller_order ASC, d.created_at ASC)"""
db = None
for path in glob.glob(sys.argv[1] + "/**/*.db", recursive=True):  # the file that holds the devices
    c = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    if c.execute("SELECT count(*) FROM sqlite_master WHERE name = 'devices'").fetchone()[0]:
        db = c
        break
times, size = [], 0
end = time.perf_counter() + 3
while time.perf_counter() < end:
    t0 = time.perf_counter()
    size = len(db.execute(sql).fetchone()[0])
    times.append(time.perf_counter() - t0)
times.sort()
print(f"SQLite's own list JSON: p50 {times[len(times) // 2] * 1e6:.0f} us, {size} bytes")
EOF

cat >"$work/command.lua" <<EOF
wrk.method = "POST"
wrk.body = '{"deviceId":"$pump","command":"ON"}'
wrk.headers["Content-Type"] = "application/json"
EOF
run_wrk "POST command ON" "$base/api/hardware/command" "$work/command.lua"
if [ -x "$bench" ]; then
  "$bench" --benchmark_filter='BM_RawUdpEcho' 2>/dev/null |
    awk '/BM_RawUdpEcho/ { for (i = 1; i <= NF; i++) if ($i ~ /^p50_us=/) { sub(/p50_us=/, "", $i); print "raw UDP echo: p50 " $i " us" } }'
fi
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
