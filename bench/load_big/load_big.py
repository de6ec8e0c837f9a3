#!/usr/bin/env python3
"""Loading a large saved file through the real Load Files dialog, measured in
the real window: run by bench/load_big/run.sh (see there).

  load_big.py --build DIR [--baseline DIR] [--megabytes N] [--runs N]

Each program runs with LUMAXO_REPORT_TIMING=1, which makes it log every stall
of its user-interface loop ("ui loop stall ms") and of the page's thread
("page stall ms") longer than 16 ms, and the records the page has stored
after each painted frame ("page stored records"). The clock starts when the
Return that closes the dialog is sent; the stalls counted are those that end
between then and the frame that paints the last record.
"""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
from desktop import (Desktop, Failure, fail_on_signals, poll, sign_in,  # noqa: E402
                     start_login_service, start_program)
from save_file import write_save  # noqa: E402

USER, PASSWORD = "bench", "bench-password"
STAMP = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{9})(Z|[+-]\d\d:\d\d)")


def log_entries(path, pattern):
    """(seconds since the epoch, first group as a number) of matching lines."""
    found = []
    with open(path, "rb") as f:
        for line in f:
            m = pattern.search(line)
            s = STAMP.match(line)
            if not m or not s:
                continue
            zone = "+00:00" if s[3] == b"Z" else s[3].decode()
            when = datetime.datetime.fromisoformat(s[1].decode() + zone).timestamp()
            found.append((when + int(s[2]) / 1e9, float(m[1])))
    return found


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_process(pid):
    r = subprocess.run(["pgrep", "-P", str(pid), "-x", "WebKitWebProces"], capture_output=True,
                       text=True)
    return (r.stdout.split() or [None])[0]


def measure(exe, service, path, records, work, artifacts, name):
    """One program loading one file; returns its figures."""
    d = Desktop(work, artifacts)
    try:
        d.check_display()
        address = start_login_service(d, service, work, USER, PASSWORD)
        app, port = start_program(d, exe, work, address, {"LUMAXO_REPORT_TIMING": "1"})
        sign_in(d, app, USER, PASSWORD, port)
        d.x("xdotool", "windowmove", d.wid, "0", "0")
        web = poll("the web process", 20, lambda: web_process(app.pid))
        time.sleep(2)  # the signed-in page settles

        d.menu(1)
        dialog = d.dialog('the "Load Log" dialog', "Load Log")
        d.focus(dialog)
        d.key("ctrl+l")
        time.sleep(0.3)
        d.type(path)
        time.sleep(0.5)
        start = time.time()
        d.key("Return")
        stored = re.compile(rb"page stored records: (\d+)")

        def last_stored():
            entries = log_entries(d.stderr_path, stored)
            return entries[-1] if entries and entries[-1][1] >= records else None
        try:
            painted, count = poll(f"the page to store {records} records", 900, last_stored, 0.5)
        except Failure:
            d.shot(d.wid, f"load-big-{name}-timeout.png")
            raise
        ui_hwm, web_hwm = status_kb(app.pid, "VmHWM"), status_kb(web, "VmHWM")
        if any(k == "DIALOG" for _, _, k in d.windows()):
            d.shot(d.wid, f"load-big-{name}-dialog.png")
            raise Failure("a dialog is open after the load")
        d.shot(d.wid, f"load-big-{name}.png")

        def longest(pattern):
            within = [v for t, v in log_entries(d.stderr_path, re.compile(pattern))
                      if start <= t <= painted + 0.5]
            return max(within, default=0.0), len(within)
        ui, ui_count = longest(rb"ui loop stall ms: (\d+)")
        # The loop's own processor time in a stall: on a busy machine a stall
        # also counts time the thread waited for a core.
        ui_cpu, _ = longest(rb"ui loop stall ms: \d+ cpu ms: (\d+)")
        page, page_count = longest(rb"page stall ms: (\d+)")
        return {"records": int(count), "painted_s": painted - start, "ui_ms": ui,
                "ui_cpu_ms": ui_cpu, "ui_count": ui_count, "page_ms": page,
                "page_count": page_count,
                "ui_hwm": ui_hwm / 1024, "web_hwm": web_hwm / 1024}
    finally:
        d.stop_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build folder of the program measured")
    ap.add_argument("--baseline", help="build folder of the program to compare with")
    ap.add_argument("--megabytes", type=float, default=500)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--artifacts")
    args = ap.parse_args()
    fail_on_signals()
    if args.artifacts:
        os.makedirs(args.artifacts, exist_ok=True)
    service = os.path.join(args.build, "tools", "login-service", "lumaxo-login-service")
    programs = [("today", os.path.join(args.build, "lumaxo"))]
    if args.baseline:
        programs.insert(0, ("baseline", os.path.join(args.baseline, "lumaxo")))
    for _, exe in programs + [("", service)]:
        if not os.access(exe, os.X_OK):
            print(f"load_big: {exe} is missing; build it first", file=sys.stderr)
            return 1

    scratch = tempfile.mkdtemp(prefix="lumaxo-load-big.")
    path = os.path.join(scratch, "big.json")
    try:
        made = time.monotonic()
        records = write_save(path, args.megabytes)
        size = os.path.getsize(path)
        print(f"file: {size / 1e6:.0f} MB, {records} records, written in "
              f"{time.monotonic() - made:.1f} s", flush=True)
        results = {name: [] for name, _ in programs}
        for run in range(args.runs):
            for name, exe in programs:
                work = tempfile.mkdtemp(prefix=f"{name}-{run}.", dir=scratch)
                print(f"--- run {run + 1}: {name} ({exe})", flush=True)
                r = measure(exe, service, path, records, work, args.artifacts, name)
                print(f"    {r}", flush=True)
                results[name].append(r)
    except Failure as e:
        print(f"load_big: {e}", file=sys.stderr)
        return 1
    finally:
        if os.environ.get("KEEP_WORK"):
            os.remove(path)
            print(f"load_big: diagnostic logs kept in {scratch}", file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", scratch])

    def best(name, key):
        values = [r[key] for r in results[name]]
        return statistics.median(values) if values else None

    rows = [("longest UI-loop stall (target < 100 ms)", "ui_ms", "ms"),
            ("  most UI-thread CPU in one stall", "ui_cpu_ms", "ms"),
            ("longest page stall (target < 250 ms)", "page_ms", "ms"),
            ("Return in dialog .. last row painted", "painted_s", "s"),
            ("UI process peak RSS", "ui_hwm", "MiB"),
            ("web process peak RSS", "web_hwm", "MiB")]
    names = [n for n, _ in programs]
    print(f"\n{size / 1e6:.0f} MB, {records} records; median of {args.runs} run(s)")
    print(f"{'measure':<42}" + "".join(f"{n:>14}" for n in names) +
          (f"{'today/baseline':>16}" if len(names) == 2 else ""))
    for label, key, unit in rows:
        values = [best(n, key) for n in names]
        line = f"{label:<42}" + "".join(
            f"{v:>10.{3 if unit == 's' else 0}f} {unit:<3}" for v in values)
        if len(values) == 2 and values[0]:
            line += f"{values[1] / values[0]:>16.2f}"
        print(line)
    for n in names:
        stored = [r["records"] for r in results[n]]
        if any(s != records for s in stored):
            print(f"load_big: {n} stored {stored}, not {records}", file=sys.stderr)
            return 1
    ok = best("today", "ui_ms") < 100 and best("today", "page_ms") < 250
    print(f"targets {'met' if ok else 'NOT met'} by today's program")
    return 0


if __name__ == "__main__":
    sys.exit(main())
