#!/bin/sh
# What the largest requests and bursts of requests cost the real `postvane`
# program, on 127.0.0.1.
#
# First, on an empty data directory: the time to answer a 16 MB body and a
# 16 MB form of 4 million fields (each sent at once from memory), and the
# resident memory idle, at its peak while they are served (the kernel's
# high-water mark, reset before each) and after.
#
# Then, on the large database of showall_bench (20,000 files) with 600
# files a page, so that the file list answers about 270 KB: a burst of 64
# clients that read 640 lists as fast as they can, and one of 300 slow
# readers (64 KB/s each, pvwebload -s) that hold the connection threads in
# their writes. For each, on a program started afresh: the answers a
# second, the resident memory idle, at its peak, as the burst ended and
# while the program waits PV_SETTLE seconds (default 70, past the 60 s after
# which idle connection threads end).
#
#   bench/limits_bench.sh [build dir]        (default: build)
#
# PV_ROUNDS (default 5) requests of each large kind; the median time is
# printed. The suite checks the memory bounds
# (tests/app/web/server_limits_test.cpp); times live here only.
set -eu

build=${1:-build}
program="$build/bin/postvane"
load="$build/bin/pvwebload"
filler="$build/bin/showall_bench"
rounds=${PV_ROUNDS:-5}
settle=${PV_SETTLE:-70}
for tool in "$program" "$load" "$filler"; do
  [ -x "$tool" ] || { echo "$tool is missing: cmake --build $build" >&2; exit 1; }
done

work=$(mktemp -d)
pv_pid=
cleanup() {
  [ -n "$pv_pid" ] && kill "$pv_pid" 2>/dev/null && wait "$pv_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.config/Brantlow/Postvane"
printf '[GENERAL]\nPort=%d\n' "$port" > "$work/home/.config/Brantlow/Postvane/postvane.ini"
env -i PATH=/usr/bin:/bin HOME="$work/home" "$program" > "$work/postvane.out" 2>&1 &
pv_pid=$!

python3 - "$port" "$pv_pid" "$rounds" <<'EOF'
import socket, statistics, sys, time

port, pid, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def status(field):
    for line in open("/proc/%s/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1

def ask(request):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    answer = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
    s.close()
    return answer

for _ in range(100):
    try:
        ask(b"GET /index.html HTTP/1.0\r\n\r\n")
        break
    except OSError:
        time.sleep(0.1)
host = b"Host: 127.0.0.1:%d\r\n" % port
limit = 16 * 1024 * 1024
cases = {
    "16 MB body": b"b" * limit,
    "16 MB form of 4 million fields": b"a=1&" * (limit // 4),
}
idle = status("VmRSS")
print("resident idle: %d kB" % idle)
for name, body in cases.items():
    kind = b"Content-Type: application/x-www-form-urlencoded\r\n" if b"=" in body else b""
    request = (b"POST /?_object=NoSuch HTTP/1.1\r\n" + host + kind +
               b"Content-Length: %d\r\n\r\n" % len(body) + body)
    times, peaks = [], []
    for _ in range(rounds):
        open("/proc/%s/clear_refs" % pid, "w").write("5")
        start = time.monotonic()
        answer = ask(request)
        times.append((time.monotonic() - start) * 1000)
        peaks.append(status("VmHWM"))
        assert answer.endswith(b"Unable to locate Object Factory"), answer[:80]
    time.sleep(0.2)
    print("%s: median %.0f ms over %d, resident at most %d kB, %d kB after" %
          (name, statistics.median(times), rounds, max(peaks), status("VmRSS")))
EOF

kill "$pv_pid"; wait "$pv_pid" 2>/dev/null || true
pv_pid=

# The filled database, in a HOME of its own; the accounts' servers refuse at once.
TMPDIR="$work" "$filler" 1 keep > "$work/filler.out"
home=$(sed -n 's/.*(HOME \(.*\))$/\1/p' "$work/filler.out")
[ -d "$home" ] || { echo "showall_bench left no HOME" >&2; exit 1; }
data="$home/.config/Brantlow/Postvane"
python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT OR REPLACE INTO preferences (name, value) VALUES (\"files_perpage\", \"600\")")
db.commit()' "$data/data/postvane.summary"
printf '[GENERAL]\nPort=%d\nImap_Host=127.0.0.1\nImap_Port=1\nContacts_Login_Host=127.0.0.1:1\nContacts_Feed_Host=127.0.0.1:1\n' \
  "$port" > "$data/postvane.ini"
list="/?_object=ShowAll&_action=DataLoad&pageNo=1&size=medium"
status() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$pv_pid/status"; }

# burst NAME pvwebload-options...: the figures of one burst against a fresh
# program, warmed by a few lists (the first draws the page's pictures).
burst() {
  name=$1
  shift
  env -i PATH=/usr/bin:/bin HOME="$home" "$program" > "$work/postvane.out" 2>&1 &
  pv_pid=$!
  for _ in $(seq 100); do
    "$load" -p "$port" -a "$list" -n 4 > "$work/first.out" 2>/dev/null && break
    sleep 0.1
  done
  sleep 2
  echo "$name, a file list of $(sed 's/.*length=//' "$work/first.out") bytes; resident idle $(status VmRSS) kB"
  echo 5 > "/proc/$pv_pid/clear_refs"
  out=$("$load" -p "$port" -a "$list" "$@" || true)
  rate=$(echo "$out" | sed 's/.*rate=\([0-9]*\).*/\1/')
  errors=$(echo "$out" | sed 's/.*errors=\([0-9]*\).*/\1/')
  echo "  $rate answers/s, $errors errors; resident at most $(status VmHWM) kB," \
    "$(status VmRSS) kB as it ended ($(status Threads) threads)"
  line="  resident after"
  for second in $(seq "$settle"); do
    sleep 1
    case $second in
      1 | 5 | 10 | 30 | 61 | "$settle") line="$line ${second}s $(status VmRSS) kB," ;;
    esac
  done
  echo "$line $(status Threads) threads left"
  kill "$pv_pid"
  wait "$pv_pid" 2>/dev/null || true
  pv_pid=
}
burst "64 clients, 640 lists" -c 64 -t 4 -n 640
burst "300 slow readers, 300 lists" -c 300 -t 4 -n 300 -s 65536
