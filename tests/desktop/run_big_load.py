#!/usr/bin/env python3
"""Loads a large saved file through the real Load Files dialog while the
window keeps working, on a private X display.

  run_big_load.py --lumaxo EXE --login-service EXE [--artifacts DIR] [--megabytes N]

Signs in, loads a small file of two jobs ("alpha", all Info; "beta", all
Error) and then a large generated file (default 400 MB, written at run time
into a temporary folder; a load must outlast a key press and a few
screenshots, and 150 MB loaded in about a second once the page's heap had
huge pages). While the large load runs it checks from the
window's pixels that the progress line shows under the tab strip (screenshot
load-progress.png), switches to the "beta" tab with Ctrl+Page Down and checks
that the table shows beta's red rows while the progress line is still up:
the window took the key and painted. Then every record must arrive: the
page's own count (LUMAXO_REPORT_TIMING=1 makes it log what it has stored)
must equal the records of both files, and the progress line must go away.
"""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import (Desktop, Failure, bands, fail_on_signals, poll, print_log_tail,  # noqa: E402
                     run_in_private_session, sign_in, start_login_service, start_program, step,
                     stored_records)
from save_file import write_save  # noqa: E402

USER, PASSWORD = "big", "big-load-password"
SCREEN = (1600, 1200)
SMALL_PER_JOB = 200
# Error rows' text colour (.error-color) and the tab strip's and progress
# bar's blue (blue-accent-2), whose track is the same blue, faded.
ERROR_TEXT = (0xdb, 0x62, 0x56)
BAR_BLUE = (0x44, 0x8a, 0xff)


def write_small(path):
    """Two jobs: alpha's records all Info, beta's all Error."""
    records = []
    for i in range(SMALL_PER_JOB):
        for job, level in (("alpha", "Info"), ("beta", "Error")):
            records.append({"level": level, "jobId": job, "serviceName": f"svc-{job}",
                            "time": "2026-12-15 08:00:00", "functionName": "small",
                            "data": f"{job} record {i + 1} of the small file"})
    with open(path, "w") as f:
        json.dump(records, f, separators=(",", ":"))
    return len(records)


def stored(d):
    """The page's latest count of stored records (0 before any)."""
    return stored_records(d.stderr_path)


def near(px, i, colour, tolerance):
    return all(abs(px[i + c] - colour[c]) <= tolerance for c in range(3))


class Window:
    """What a screenshot of the signed-in window shows."""

    def __init__(self, d, name):
        self.w, self.h, self.px = d.image(d.shot(d.wid, name))

    def blue_rows(self):
        """Row bands over most of whose width the tab strip's or the
        progress bar's blue lies (strong, or faded as the bar's track)."""
        rows = []
        for y in range(self.h // 3):
            base = 3 * y * self.w
            hits = 0
            samples = 0
            for x in range(40, self.w - 40, 4):
                i = base + 3 * x
                r, g, b = self.px[i], self.px[i + 1], self.px[i + 2]
                samples += 1
                if b >= 230 and r <= b - 20 and g <= b - 10:
                    hits += 1
            if hits >= samples * 0.6:
                rows.append(y)
        return bands(rows)

    def progress_shown(self):
        """The tab strip's band, then a thin band below it: the bar."""
        found = self.blue_rows()
        return len(found) >= 2 and found[0][1] - found[0][0] >= 30 and any(
            2 <= b[1] - b[0] <= 12 for b in found[1:])

    def error_pixels(self):
        """Pixels of Error rows' text in the table's part of the window."""
        count = 0
        for y in range(self.h // 6, self.h - 60):
            base = 3 * y * self.w
            for x in range(0, self.w, 2):
                if near(self.px, base + 3 * x, ERROR_TEXT, 24):
                    count += 1
        return count


def load(d, path):
    d.menu(1)
    d.choose_path("Load Log", path)


def scenario(d, args, work):
    step("display, login service, program")
    d.check_display()
    address = start_login_service(d, args.login_service, work, USER, PASSWORD)
    app, port = start_program(d, args.lumaxo, work, address, {"LUMAXO_REPORT_TIMING": "1"})
    sign_in(d, app, USER, PASSWORD, port)
    d.x("xdotool", "windowmove", d.wid, "0", "0")

    step("files: a small one of two jobs and a large one")
    small = os.path.join(work, "small.json")
    small_records = write_small(small)
    big = os.path.join(work, "big.json")
    big_records = write_save(big, args.megabytes)
    print(f"big file: {os.path.getsize(big) / 1e6:.0f} MB, {big_records} records")

    step("load the small file")
    load(d, small)
    poll(f"the page to store {small_records} records", 60,
         lambda: stored(d) >= small_records, 0.3)
    before = poll("the alpha tab's rows", 30,
                  lambda: (lambda w: w if not w.progress_shown() else None)(
                      Window(d, "load-small.png")), 0.5)
    if before.error_pixels() > 50:
        raise Failure("the first tab (alpha, all Info) shows red Error rows")

    step("load the large file; the progress line shows")
    load(d, big)
    total = small_records + big_records

    def progress():
        if stored(d) >= total:
            raise Failure("the load ended before the progress line was seen")
        w = Window(d, "load-progress.png")
        return w if w.progress_shown() else None
    poll("the progress line under the tab strip", 60, progress, 0.3)
    print("ok: the progress line shows (load-progress.png)")

    step("switch to the beta tab while the load runs")
    # The Time column's heading, which does nothing: focus into the page
    # (the bar below the table holds controls that would take the keys).
    d.click(d.wid, 183, 168)
    d.key("ctrl+Next")

    def beta_shown():
        w = Window(d, "load-switched.png")
        if w.error_pixels() < 200:
            if not w.progress_shown() and stored(d) >= total:
                raise Failure("the load ended before the table showed the beta tab")
            return None
        return w
    switched = poll("the beta tab's red rows", 60, beta_shown, 0.3)
    if not switched.progress_shown():
        raise Failure("the table showed the beta tab only after the load had ended")
    print("ok: the window took Ctrl+Page Down and painted the beta tab during the load")

    step("every record arrives")
    poll(f"the page to store {total} records", 300, lambda: stored(d) >= total, 0.5)
    if stored(d) != total:
        raise Failure(f"the page stored {stored(d)} records, not {total}")
    poll("the progress line to go", 30,
         lambda: not Window(d, "load-done.png").progress_shown(), 0.5)
    if any(k == "DIALOG" for _, _, k in d.windows()):
        raise Failure("a dialog is open after the load")
    with open(d.stderr_path, "rb") as f:
        log = f.read()
    ui = [int(v) for v in re.findall(rb"ui loop stall ms: (\d+)", log)]
    page = [int(v) for v in re.findall(rb"page stall ms: (\d+)", log)]
    print(f"ok: {total} records stored; longest stalls seen (for information): "
          f"UI loop {max(ui, default=0)} ms, page {max(page, default=0)} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lumaxo", required=True)
    ap.add_argument("--login-service", required=True)
    ap.add_argument("--artifacts")
    ap.add_argument("--megabytes", type=float, default=400)
    args = ap.parse_args()
    run_in_private_session(__file__, SCREEN)
    if args.artifacts:
        os.makedirs(args.artifacts, exist_ok=True)
    fail_on_signals()
    work = tempfile.mkdtemp(prefix="lumaxo-big-load.")
    d = Desktop(work, args.artifacts)
    started = time.monotonic()
    try:
        scenario(d, args, work)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        print_log_tail(work)
        return 1
    finally:
        d.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print(f"big load: all checks passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
