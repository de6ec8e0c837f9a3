#!/usr/bin/env python3
"""The web process's resident size over rounds of a big record's dialog and a
small record's (see run.sh). Run under tests/support/private_session.sh."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from desktop import (Desktop, Failure, fail_on_signals, poll, print_log_tail,  # noqa: E402
                     sign_in, start_login_service, start_program, step)

USER, PASSWORD = "bench", "bench-password"
STORED = re.compile(rb"page stored records: (\d+)")
HEADER = "<6> 2026-12-16T03:25:{:02d}+00:00 node1 payd[812]: [job-01][mailer] "


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def web_process(pid):
    r = subprocess.run(["pgrep", "-P", str(pid), "-x", "WebKitWebProces"], capture_output=True,
                       text=True)
    found = r.stdout.split()
    if not found:
        raise Failure("no web process under the program")
    return int(found[0])


def write_records(path, megabytes):
    """A small record, one of `megabytes` MB on one line, another small one."""
    chunk = "x" * 1_000_000
    with open(path, "w") as f:
        f.write(HEADER.format(1) + "small one\n")
        f.write(HEADER.format(2))
        for _ in range(megabytes):
            f.write(chunk)
        f.write("\n" + HEADER.format(3) + "small two\n")


def dialog_open(d):
    """The dialog's scrim darkens the table beside the dialog's card."""
    w, h, px = d.image(d.shot(d.wid, "dialog.png"))
    total = count = 0
    for y in range(300, min(h, 900), 10):
        for x in range(10, 80, 5):
            i = 3 * (y * w + x)
            total += px[i] + px[i + 1] + px[i + 2]
            count += 3
    return total / count < 225


def press_until(d, key, want, what):
    d.key(key)
    poll(what, 60, lambda: dialog_open(d) == want, 0.3)


def measure(build, megabytes, rounds, work):
    d = Desktop(work)
    try:
        d.check_display()
        address = start_login_service(d, f"{build}/tools/login-service/lumaxo-login-service", work,
                                      USER, PASSWORD)
        app, port = start_program(d, f"{build}/lumaxo", work, address,
                                  {"LUMAXO_REPORT_TIMING": "1"})
        sign_in(d, app, USER, PASSWORD, port)
        d.x("xdotool", "windowmove", d.wid, "0", "0")
        path = os.path.join(work, "records.log")
        write_records(path, megabytes)
        subprocess.run([f"{build}/tools/lumaxo-send/lumaxo-send", "--port", str(port), "--file",
                        path], check=True)
        os.remove(path)

        def stored():
            found = STORED.findall(open(d.stderr_path, "rb").read())
            return int(found[-1]) if found else 0
        poll("the three records", 120, lambda: stored() >= 3, 0.5)
        time.sleep(2)
        web = web_process(app.pid)
        figures = {"loaded": resident_mb(web), "rounds": [], "big_open": []}
        # Below the table, right of the level toggles: focus into the page;
        # then the row keys: Home selects the small record, Down the big one.
        d.click(d.wid, 860, 945)
        d.key("Home")
        for _ in range(rounds):
            d.key("Down")
            press_until(d, "Return", True, "the big record's dialog")
            figures["big_open"].append(resident_mb(web))
            press_until(d, "Escape", False, "the dialog to close")
            d.key("Up")
            press_until(d, "Return", True, "the small record's dialog")
            press_until(d, "Escape", False, "the dialog to close")
            figures["rounds"].append(resident_mb(web))
            print(f"  round {len(figures['rounds'])}: {figures['rounds'][-1]:.0f} MB", flush=True)
        time.sleep(20)
        figures["idle"] = resident_mb(web)
        return figures
    except Failure:
        print_log_tail(work)
        raise
    finally:
        d.stop_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--megabytes", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("builds", nargs="+")
    args = ap.parse_args()
    fail_on_signals()
    results = []
    for build in args.builds:
        step(f"{build}: a {args.megabytes} MB record's dialog and a small one's, "
             f"{args.rounds} rounds")
        work = tempfile.mkdtemp(prefix="lumaxo-dialog-memory.")
        try:
            results.append((build, measure(build, args.megabytes, args.rounds, work)))
        except Failure as e:
            print(f"FAIL: {e}", file=sys.stderr)
            return 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print()
    print("web process resident size, MB")
    for build, f in results:
        first, last = f["rounds"][0], f["rounds"][-1]
        print(f"{build}:\n  loaded {f['loaded']:.0f}, after round 1 {first:.0f}, "
              f"after round {len(f['rounds'])} {last:.0f} ({last / first:.2f} x; target <= 1.10), "
              f"largest with the big dialog open {max(f['big_open']):.0f}, "
              f"20 s later {f['idle']:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
