#!/usr/bin/env python3
"""Many connections at once against the real program, on a private X display.

  run_many_connections.py --lumaxo EXE --login-service EXE --sender EXE
      [--nofile SOFT:HARD] [--connections N] [--count N] [--rate N]
      [--idle N] [--artifacts DIR]

Starts the program with the descriptor limits SOFT:HARD (default 1024:1024),
signs in, and sends N generated streams at once (lumaxo-send --connections N
--count ... --rate ... --multiline 100, interleaved as the connections write
one record at a time). While they arrive it samples the program's open
descriptors: the ones that are not sockets (shared memory, files, pipes) must
stay below 200 however many connections are open. Then every record must be
shown (the page's own count) and File > Save As All must hold exactly the
records sent, job by job, as the streams derived here from
lumaxo-send --output say; no batch may have been lost on the way.

With --idle N it then opens N connections that each send one record of a few
hundred bytes and stay open, and reports the program's resident memory once
they have been quiet for two seconds (a benchmark's figure, not a check).
"""
import argparse
import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time
from collections import Counter

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
from desktop import (Desktop, Failure, fail_on_signals, poll, print_log_tail,  # noqa: E402
                     quit_with_ctrl_q, run_in_private_session, sign_in, start_login_service,
                     start_program, step, stored_records)
from run_e2e import KEYS, by_job, expected_records, freeze, save_all  # noqa: E402

USER, PASSWORD = "many", "many-connections-password"
SCREEN = (1600, 1200)


def descriptors(pid):
    """(sockets, others, batch memory) among the open descriptors of `pid`."""
    sockets = others = memory = 0
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except OSError:
        return None
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:"):
            sockets += 1
        else:
            others += 1
            memory += "lumaxo-batch" in target
    return sockets, others, memory


class Sampler(threading.Thread):
    """Samples descriptors() every 50 ms until stopped; keeps the maxima."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.stop = pid, (0, 0, 0), threading.Event()

    def run(self):
        while not self.stop.is_set():
            d = descriptors(self.pid)
            if d:
                self.most = tuple(max(a, b) for a, b in zip(self.most, d))
            time.sleep(0.05)


def key(record):
    """A record without its time: the sender stamps records with the time
    they are made, and the streams here were made a moment before."""
    return tuple(v for k, v in zip(KEYS, freeze(record)) if k != "time")


def resident_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0


def scenario(d, args, work):
    d.check_display()
    address = start_login_service(d, args.login_service, work, USER, PASSWORD)
    soft, hard = args.nofile.split(":")
    # The program is started under the limits a desktop session gives; the
    # test and the sender keep their own.
    d.env = dict(d.env, LUMAXO_REPORT_TIMING="1")
    app, port = start_program(d, args.lumaxo, work, address, nofile=(soft, hard))
    step(f"sign in (descriptor limits {soft}:{hard})")
    sign_in(d, app, USER, PASSWORD, port)

    step(f"{args.connections} connections x {args.count} records at {args.rate}/s each")
    what = ["--connections", str(args.connections), "--count", str(args.count), "--jobs", "10",
            "--multiline", "100", "--seed", "11"]
    streams = os.path.join(work, "streams.log")
    d.x(args.sender, "--output", streams, *what, timeout=120)
    expected = expected_records(open(streams, "rb").read())
    sampler = Sampler(app.pid)
    sampler.start()
    began = time.monotonic()
    d.x(args.sender, "--port", str(port), "--rate", str(args.rate), *what, timeout=600)
    sent_in = time.monotonic() - began
    poll("every record on the page", 300, lambda: stored_records(d.stderr_path) >= len(expected),
         interval=0.5)
    shown_in = time.monotonic() - began
    sampler.stop.set()
    sampler.join()
    sockets, others, memory = sampler.most
    print(f"ok: {len(expected)} records shown {shown_in:.1f} s after the first was sent "
          f"(sent in {sent_in:.1f} s); at most {sockets} sockets, {others} other descriptors "
          f"({memory} of them batch memory) open at once", flush=True)
    if others >= 200:
        raise Failure(f"{others} descriptors other than sockets were open at once")
    count = stored_records(d.stderr_path)
    if count != len(expected):
        raise Failure(f"the page stored {count} records, {len(expected)} sent")
    log = open(d.stderr_path, "rb").read()
    held = b"holding back new connections" in log
    told = "held back connections at the reserve" if held else "never met its reserve"
    print(f"ok: the receiver {told}", flush=True)
    if args.expect_hold and not held:
        raise Failure("the receiver never held connections back: the limit was not reached")
    for lost in (rb"not delivered", rb"could not be shown", rb"did not reach the page",
                 rb"fail to accept", rb"Too many open files"):
        if lost in log:
            raise Failure(f"the log says {lost.decode()!r}")

    step("Save As All holds every record sent")
    saved = save_all(d, os.path.join(work, "saved"), "the save confirmation")
    want = by_job(expected)
    if set(saved) != set(want):
        raise Failure(f"files for jobs {sorted(saved)}, records sent for {sorted(want)}")
    for job, records in want.items():
        got, sent = Counter(key(r) for r in saved[job][1]), Counter(key(r) for r in records)
        if got != sent:
            raise Failure(f"job {job}: {sum(got.values())} records saved, {len(records)} sent; "
                          f"not sent e.g. {list((got - sent).elements())[:2]}; "
                          f"not saved e.g. {list((sent - got).elements())[:2]}")
    print(f"ok: Save As All holds the {len(expected)} records sent, job by job", flush=True)

    if args.idle:
        step(f"{args.idle} idle connections of one record each")
        before = resident_mib(app.pid)
        line = b"<6> 2026-12-16T10:00:00+09:00 h a[1]: [idle][svc] " + b"x" * 250 + b"\n"
        held = []
        try:
            for _ in range(args.idle):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(line)
                held.append(s)
            poll("the idle records on the page", 120,
                 lambda: stored_records(d.stderr_path) >= len(expected) + args.idle, interval=0.5)
            time.sleep(2.5)
            print(f"figure: UI process {resident_mib(app.pid):.0f} MiB with {args.idle} idle "
                  f"connections ({before:.0f} MiB before)", flush=True)
        finally:
            for s in held:
                s.close()

    quit_with_ctrl_q(d, app)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lumaxo", required=True)
    ap.add_argument("--login-service", required=True)
    ap.add_argument("--sender", required=True)
    ap.add_argument("--artifacts")
    ap.add_argument("--nofile", default="1024:1024")
    ap.add_argument("--connections", type=int, default=1500)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--rate", type=int, default=2)
    ap.add_argument("--idle", type=int, default=0)
    ap.add_argument("--expect-hold", action="store_true",
                    help="fail unless the receiver met its descriptor reserve")
    args = ap.parse_args()
    run_in_private_session(__file__, SCREEN)
    fail_on_signals()
    # The sender and the idle connections need descriptors of their own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="lumaxo-many.")
    d = Desktop(work, args.artifacts)
    try:
        scenario(d, args, work)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        print_log_tail(work)
        return 1
    finally:
        d.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("many connections: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
