#!/bin/sh
# Where the time of a first index goes: the indexer alone (no references)
# on a corpus of SIZE mails from loopback Dovecot, profiled twice with perf
# (Debian's linux-perf): the processor time of every thread by kind of work
# (perf record, sampled at 250 Hz with DWARF call graphs), and the wall time
# of the mail thread by what it ran or waited for (perf sched).
#
#   bench/index_profile.sh SIZE [build dir]     (default: build; as root)
#
# The corpus is the benchmark's own (made under /tmp/pvindexbench when
# missing). Each profile is its own run; the tables follow the run's line
# of the benchmark's size table.
set -eu

size=$1
build=${2:-build}
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

perf record -q -F 250 --call-graph dwarf,16384 -o "$work/cpu.data" -- \
  "$build/bin/pvindexbench" --sizes "$size" --rounds 1 --references 0 2>/dev/null | grep "^| $size "
perf script -i "$work/cpu.data" -F pid,tid,time,ip,sym 2>/dev/null | python3 "$here/index_profile.py" cpu 250
rm -f "$work/cpu.data"

perf sched record -q -g -o "$work/sched.data" -- \
  "$build/bin/pvindexbench" --sizes "$size" --rounds 1 --references 0 2>/dev/null | grep "^| $size "
perf sched timehist -i "$work/sched.data" -g --max-stack 30 >"$work/timehist.txt" 2>/dev/null
python3 "$here/index_profile.py" wait "$work/timehist.txt"
