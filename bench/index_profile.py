#!/usr/bin/env python3
"""Where the first index's time goes, from the profiles index_profile.sh takes.

  index_profile.py cpu FREQ < (perf script -F pid,tid,time,ip,sym)
      processor time of the indexing child, by thread and by kind of work
  index_profile.py wait TIMEHIST
      the child's mail thread: running, and the sleeps after each switch-out
      by what it waited for (perf sched timehist -g --max-stack 30)

The child is the process whose stacks hold RunPostvane (cpu), or the
pvindexbench process with the most disk-flush waits (wait).
"""

import collections
import re
import sys

# The first kind whose pattern a frame of the sample's stack matches.
KINDS = [
    ("unseen refresh (search, flag rows)",
     r"UpdateUnseenMailStatus|TakeUnseenAhead|ApplyUnseen|RewriteUnseen|SearchUnseenHere|SearchUids"),
    ("commit: fdatasync (kernel)", r"fdatasync|do_fsync"),
    ("pictures (decode, scale, PNG)", r"GetFileIcon|gdk_pixbuf|png_|FileInfoMgr"),
    ("base64 / quoted-printable decode", r"rfc822_base64|rfc822_qprint|DecodeBodyPart"),
    ("MIME parse (header, body, addresses)", r"MailMessage::Parse|rfc822_parse|MailPreparer::Prepare|IsUndeliveredMessage"),
    ("attachment files (open, write, compare)", r"SaveAttachment|IsSameFileContent|UnnamedFiles|UpdateFile|koFile"),
    ("SQL (statements, B-tree, WAL write)", r"sqlite3_|koSQLite|koStatement|SQLiteMgr"),
    ("fetch: IMAP + TLS", r"mail_fetch|imap_|SSL_|ssl_|tcp_|mail_uid|mail_ping|mail_elt|mail_gc|MailFetcher::"),
    ("malloc/free", r"^(malloc|free|_int_malloc|_int_free|cfree|realloc)$"),
]
ROLES = [("fetcher", "MailFetcher::Run"), ("parser", "MailPreparer::Run"), ("file maker", "UnnamedFiles::Run")]

# What a switched-out thread slept in, by its kernel stack.
WAITS = [
    ("commit: waiting for the disk flush", r"do_fsync|fdatasync|file_write_and_wait"),
    ("waiting for another thread", r"futex"),
    ("waiting for the server (socket)", r"tcp_recvmsg|sock_read|sk_wait_data|do_sys_poll|do_select|sock_recvmsg|ep_poll"),
    ("file I/O (read, write, fault)", r"io_schedule|ext4|filemap|folio"),
    ("preempted", r"preempt_schedule|__cond_resched|exit_to_user_mode|irqentry_exit"),
]


def samples(stream):
    head, frames = None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if head is not None:
                yield head, frames
            head, frames = None, []
        elif not line.startswith((" ", "\t")):
            fields = line.split()
            head = fields[0].split("/") + fields[1:]
        else:
            parts = line.split(None, 1)
            frames.append(parts[1] if len(parts) > 1 else "")
    if head is not None:
        yield head, frames


def cpu(freq):
    kinds = [(name, re.compile(p)) for name, p in KINDS]
    everything = list(samples(sys.stdin))
    child = next((h[0] for h, f in everything if any("RunPostvane" in x for x in f)), None)
    total = collections.Counter()
    mail = collections.Counter()
    roles = collections.Counter()
    for head, frames in everything:
        if head[0] != child:
            continue
        role = "mail thread" if head[1] == child else "other"
        for name, marker in ROLES:
            if any(marker in f for f in frames):
                role = name
        roles[role] += 1
        kind = next((name for name, rx in kinds if any(rx.search(f) for f in frames)), "other")
        total[kind] += 1
        if role == "mail thread":
            mail[kind] += 1
    count = sum(total.values())
    print("processor time of the indexing process: %.2f s" % (count / freq))
    for role, n in roles.most_common():
        print("  %-12s %6.2f s" % (role, n / freq))
    print("| work | all threads | share | mail thread |")
    print("|---|---|---|---|")
    for kind, n in total.most_common():
        print("| %s | %.2f s | %.1f %% | %.2f s |" % (kind, n / freq, 100.0 * n / count, mail[kind] / freq))


def wait(path):
    rx = re.compile(r"^\s*([\d.]+)\s+\[(\d+)\]\s+(.+?)\[(\d+)(?:/(\d+))?\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*(.*)$")
    waits = [(name, re.compile(p)) for name, p in WAITS]
    rows = []
    with open(path, errors="replace") as f:
        for line in f:
            m = rx.match(line)
            if m:
                _, _, name, tid, pid, slept, delay, run, stack = m.groups()
                rows.append((name, int(tid), int(pid or tid), float(slept), float(delay), float(run), stack))
    flushes = collections.Counter(r[2] for r in rows if r[0] == "pvindexbench" and "fdatasync" in r[6])
    child = flushes.most_common(1)[0][0]
    spent = collections.Counter()
    last = None
    for name, tid, pid, slept, delay, run, stack in rows:
        if tid != child:
            continue
        spent["running"] += run
        if last is not None:
            spent[next((n for n, w in waits if w.search(last)), "other sleep")] += slept
            spent["runnable, waiting for a processor"] += delay
        last = stack
    count = sum(spent.values())
    print("the mail thread: %.2f s" % (count / 1000))
    print("| where | seconds | share |")
    print("|---|---|---|")
    for what, ms in spent.most_common():
        print("| %s | %.2f s | %.1f %% |" % (what, ms / 1000, 100.0 * ms / count))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "cpu":
        cpu(float(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "wait":
        wait(sys.argv[2])
    else:
        sys.exit(__doc__)
