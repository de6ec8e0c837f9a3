#!/usr/bin/env python3
"""File > Save As All of a view holding one very large record, measured in the
real window: run by bench/save_big/run.sh (see there).

  save_big.py --build DIR [--baseline DIR] [--megabytes N] [--runs N] [--source tcp|file]

Job "job-big" holds a small record, the large one (lines numbered in order,
with tabs, quotes, backslashes, line feeds and now and then Korean text) and
another small one; job "job-small" holds a few records with Korean text. With
--source tcp (the default) the records are sent to the program's port by
lumaxo-send, the large one arriving in many reads (the page joins their
texts); with --source file they are loaded from a file written as the program
saves one, through the Load Files dialog. Either way each job's saved file
must hold exactly the bytes the program's writer gives those records.

Each program runs with LUMAXO_REPORT_TIMING=1, which makes it log every stall
of its user-interface loop ("ui loop stall ms") and of the page's thread
("page stall ms") longer than 16 ms. The page hands its records over as soon
as the menu item is chosen, before the folder dialog opens; the files are
written after the dialog closes. The stalls counted are those that end between
the key that chooses the menu item and the confirmation.
"""
import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "load_big"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
from desktop import (Desktop, Failure, fail_on_signals, poll, sign_in,  # noqa: E402
                     start_login_service, start_program)
from load_big import log_entries  # noqa: E402

USER, PASSWORD = "bench", "bench-password"
KEYS = ["level", "jobId", "serviceName", "time", "functionName", "data"]


DAY = datetime.date.today().isoformat()
LEVEL_DIGITS = {"Error": 3, "Warn": 4, "Info": 6, "Debug": 7}


def record(job, level, second, data):
    fields = [level, job, "svc-" + job, f"{DAY} 10:00:{second:02d}", "handler", data]
    # The program's writer and Python's agree on everything these texts hold
    # (no <, >, &, U+2028, U+2029 or controls but tab and line feed).
    return "{" + ",".join(f'"{k}":{json.dumps(v, ensure_ascii=False)}'
                          for k, v in zip(KEYS, fields)) + "}"


def large_data(megabytes):
    target = int(megabytes * 1_000_000)
    parts, size, n = [], 0, 0
    while size < target:
        n += 1
        line = f'line {n:09d}\tcache "miss" at C:\\tmp\\shard-{n % 97} upstream retry queue\n'
        if n % 1000 == 0:
            line = f"line {n:09d}\t캐시 적중 실패\n"  # the page keeps such a record's text wide
        parts.append(line)
        size += len(line)
    return "".join(parts).rstrip("\n")


def write_input(path, megabytes, source):
    """Writes what the program gets (a wire stream or a saved file); returns
    (record count, job id -> the bytes its saved file must hold)."""
    # (job, level, second, data) in the order they come.
    records = [("job-small", "Debug", 10, "작은 기록 0"),
               ("job-big", "Info", 1, "before the large one"),
               ("job-big", "Error", 2, large_data(megabytes)),
               ("job-small", "Debug", 11, "작은 기록 1"),
               ("job-big", "Warn", 3, "after the large one"),
               ("job-small", "Debug", 12, "작은 기록 2")]
    with open(path, "w", encoding="utf-8", newline="") as f:
        if source == "file":
            f.write("[" + ",".join(record(*r) for r in records) + "]")
        else:
            zone = datetime.datetime.now().astimezone().strftime("%z")
            zone = zone[:3] + ":" + zone[3:]
            for job, level, second, data in records:
                f.write(f"<{LEVEL_DIGITS[level]}> {DAY}T10:00:{second:02d}{zone} node1 app[1]: "
                        f"[handler][{job}][svc-{job}] {data}\n")
    expected = {}
    for job in ("job-big", "job-small"):
        expected[job] = ("[" + ",".join(record(*r) for r in records if r[0] == job) + "]").encode()
    return len(records), expected


def saved_files(folder):
    """Job id -> bytes of the files a Save As All wrote into `folder`."""
    found = {}
    for name in os.listdir(folder):
        m = re.fullmatch(r"\d{14}_(.+)\.json", name)
        if not m:
            raise Failure(f"unexpected file {name} in {folder}")
        with open(os.path.join(folder, name), "rb") as f:
            found[m[1]] = f.read()
    return found


def measure(exe, service, path, records, expected, work, source):
    """One program taking the records in and saving all of them; returns its figures."""
    d = Desktop(work)
    try:
        d.check_display()
        address = start_login_service(d, service, work, USER, PASSWORD)
        app, port = start_program(d, exe, work, address, {"LUMAXO_REPORT_TIMING": "1"})
        sign_in(d, app, USER, PASSWORD, port)
        d.x("xdotool", "windowmove", d.wid, "0", "0")
        time.sleep(2)  # the signed-in page settles

        if source == "file":
            d.menu(1)
            d.choose_path("Load Log", path)
        else:
            sender = os.path.join(os.path.dirname(service), "..", "lumaxo-send", "lumaxo-send")
            subprocess.run([sender, "--file", path, "--port", str(port)], check=True)
        stored = re.compile(rb"page stored records: (\d+)")
        poll(f"the page to store {records} records", 300, lambda: any(
            n >= records for _, n in log_entries(d.stderr_path, stored)), 0.5)
        time.sleep(3)  # the load's last stalls are over

        folder = os.path.join(work, "saved")
        os.makedirs(folder)
        chosen = time.time()
        d.menu(3)
        dialog = d.dialog('the "Save All Log" dialog', "Save All Log", 600)
        asked = time.time()
        d.focus(dialog)
        d.key("ctrl+l")
        time.sleep(0.3)
        d.type(folder)
        time.sleep(0.5)
        start = time.time()
        d.key("Return")

        def confirmation():
            for wid, title, kind in d.windows():
                if kind == "DIALOG" and title != "Save All Log":
                    return wid
            return None
        confirmed_wid = poll("the confirmation", 600, confirmation, 0.1)
        confirmed = time.time()
        files = saved_files(folder)

        def longest(pattern):
            within = [v for t, v in log_entries(d.stderr_path, re.compile(pattern))
                      if chosen <= t <= confirmed]
            return max(within, default=0.0), len(within)
        ui, ui_count = longest(rb"ui loop stall ms: (\d+)")
        ui_cpu, _ = longest(rb"ui loop stall ms: \d+ cpu ms: (\d+)")
        page, page_count = longest(rb"page stall ms: (\d+)")
        d.focus(confirmed_wid)
        d.key("Return")
        same = files == expected
        if not same:
            for job, want in expected.items():
                got = files.get(job)
                if got != want:
                    at = next((i for i, (a, b) in enumerate(zip(got or b"", want)) if a != b),
                              min(len(got or b""), len(want)))
                    print(f"    {job}: {len(got or b'')} bytes saved, {len(want)} expected, "
                          f"first difference at byte {at}", flush=True)
        return {"handed_s": asked - chosen, "saved_s": confirmed - start, "ui_ms": ui,
                "ui_cpu_ms": ui_cpu,
                "ui_count": ui_count, "page_ms": page, "page_count": page_count,
                "same_bytes": same}
    finally:
        d.stop_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build folder of the program measured")
    ap.add_argument("--baseline", help="build folder of the program to compare with")
    ap.add_argument("--megabytes", type=float, default=200)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--source", choices=["tcp", "file"], default="tcp")
    args = ap.parse_args()
    fail_on_signals()
    service = os.path.join(args.build, "tools", "login-service", "lumaxo-login-service")
    programs = [("today", os.path.join(args.build, "lumaxo"))]
    if args.baseline:
        programs.insert(0, ("baseline", os.path.join(args.baseline, "lumaxo")))
    sender = os.path.join(args.build, "tools", "lumaxo-send", "lumaxo-send")
    for _, exe in programs + [("", service), ("", sender)]:
        if not os.access(exe, os.X_OK):
            print(f"save_big: {exe} is missing; build it first", file=sys.stderr)
            return 1

    scratch = tempfile.mkdtemp(prefix="lumaxo-save-big.")
    path = os.path.join(scratch, "big.json")
    try:
        records, expected = write_input(path, args.megabytes, args.source)
        print(f"file: {os.path.getsize(path) / 1e6:.0f} MB, {records} records", flush=True)
        results = {name: [] for name, _ in programs}
        for run in range(args.runs):
            for name, exe in programs:
                work = tempfile.mkdtemp(prefix=f"{name}-{run}.", dir=scratch)
                print(f"--- run {run + 1}: {name} ({exe})", flush=True)
                r = measure(exe, service, path, records, expected, work, args.source)
                print(f"    {r}", flush=True)
                results[name].append(r)
                # Only the logs are kept: the saved files are as large as the input.
                subprocess.run(["rm", "-rf", os.path.join(work, "saved")])
    except Failure as e:
        print(f"save_big: {e}", file=sys.stderr)
        return 1
    finally:
        if os.environ.get("KEEP_WORK"):
            os.remove(path)
            print(f"save_big: diagnostic logs kept in {scratch}", file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", scratch])

    def median(name, key):
        return statistics.median(r[key] for r in results[name])

    rows = [("longest UI-loop stall (target < 250 ms)", "ui_ms", "ms"),
            ("  most UI-thread CPU in one stall", "ui_cpu_ms", "ms"),
            ("longest page stall (target < 250 ms)", "page_ms", "ms"),
            ("menu item .. folder dialog (handing over)", "handed_s", "s"),
            ("Return in dialog .. confirmation (writing)", "saved_s", "s")]
    names = [n for n, _ in programs]
    print(f"\n{args.megabytes:.0f} MB record by {args.source}; median of {args.runs} run(s)")
    print(f"{'measure':<42}" + "".join(f"{n:>14}" for n in names))
    for label, key, unit in rows:
        print(f"{label:<42}" + "".join(
            f"{median(n, key):>10.{3 if unit == 's' else 0}f} {unit:<3}" for n in names))
    failed = [n for n in names if not all(r["same_bytes"] for r in results[n])]
    for n in failed:
        print(f"save_big: {n} saved other bytes than the file it loaded", file=sys.stderr)
    ok = median("today", "ui_ms") < 250 and median("today", "page_ms") < 250
    print(f"targets {'met' if ok else 'NOT met'} by today's program")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
