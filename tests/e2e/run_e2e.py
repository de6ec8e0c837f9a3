#!/usr/bin/env python3
"""Drives the whole program as a user would, on a private X display.

  run_e2e.py --lumaxo EXE --login-service EXE --sender EXE [--artifacts DIR]
             [--scenario main|restart|crash|window]

Signs in through the development login service (a wrong password first),
sends two generated streams over two connections in random write sizes,
saves every job through File > Save As All and the real folder chooser,
checks the files against the records parsed from the streams here, resets,
loads the files back one per open dialog, saves again and checks that the
same bytes come back, types a filter into the search field (Ctrl+F) and
checks from the window's pixels which rows the table shows, clears it with
Escape, then quits with Ctrl+Q.

The restart scenario signs in, sends records, kills the web process and
checks the Error line, that the page comes back in the log view with the
receiver as it was (one start, same port) and every record, and that records
sent afterwards show and save. The crash scenario kills the program and opens
the session it left in a new run. The window scenario gives the page a budget
far below its records, searches records whose texts are on disk and saves
them all.

Everything runs under tests/support/private_session.sh (a private display and
session bus in a temporary HOME); every process started here is ended however
the test ends.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import (Desktop, Failure, bands, count_lines, fail_on_signals, poll,  # noqa: E402
                     print_log_tail, quit_with_ctrl_q, run_in_private_session,
                     start_login_service, start_program, step, type_sign_in,
                     wait_sign_in_window)

USER = "e2e"
SCREEN = (1600, 1200)  # pixels
PASSWORD = 'S3cr&t<p@ss>!#'
LEVELS = {"1": "Alert", "2": "Panic", "3": "Error", "4": "Warn", "5": "Notice", "6": "Info",
          "7": "Debug"}
KEYS = ["level", "jobId", "serviceName", "time", "functionName", "data"]
# The background of a marked match in the table.
MATCH_MARK = (0xff, 0xd5, 0x4f)
# Text in the Log cell that is sure to be in view (the cell cuts its line).
VISIBLE_CHARS = 30


# ---- the streams' expected records ----

RECORD_START = re.compile(rb"(?:^|(?<=\n))<.> \d{4}-\d{2}-\d{2}", re.S)
TIME_WORD = re.compile(rb"(\d{4}-\d{2}-\d{2})T(\d{1,2}):(\d{2}):(\d{2})(?:[.,]\d+)?")


def expected_records(stream):
    """The records that a whole stream of generated log text stands for."""
    starts = [m.start() for m in RECORD_START.finditer(stream)]
    if not starts or starts[0] != 0:
        raise Failure("generated stream does not begin with a record")
    records = []
    for i, start in enumerate(starts):
        text = stream[start:starts[i + 1] if i + 1 < len(starts) else len(stream)]
        if text.endswith(b"\n"):
            text = text[:-1]  # the record end
        rest = text[4:]
        first_line = rest.split(b"\n", 1)[0]
        cut = first_line.find(b"]: ")
        if cut < 0:
            raise Failure(f"generated record without a head: {text[:80]!r}")
        head, body = rest[:cut], rest[cut + 3:]
        word = head.split(b" ", 1)[0][:-6]
        m = TIME_WORD.fullmatch(word)
        if not m:
            raise Failure(f"generated record with an unreadable time: {text[:80]!r}")
        when = f"{m[1].decode()} {int(m[2]):02d}:{m[3].decode()}:{m[4].decode()}"
        groups, pos = [], 0
        while len(groups) < 3 and body[pos:pos + 1] == b"[":
            close = body.find(b"]", pos)
            if close < 0 or close >= 200:
                break
            groups.append(body[pos + 1:close])
            pos = close + 1
        job, service, function, data = b"Common", b"", b"", body
        if len(groups) == 2:
            job, service, data = groups[0], groups[1], body[pos:].lstrip(b" ")
        elif len(groups) == 3:
            function, job, service = groups
            data = body[pos:].lstrip(b" ")
        fields = [LEVELS.get(chr(text[1]), "").encode(), job, service, when.encode(), function,
                  data]
        records.append({k: v.decode("utf-8", "replace") for k, v in zip(KEYS, fields)})
    return records


def by_job(records):
    jobs = {}
    for r in records:
        jobs.setdefault(r["jobId"], []).append(r)
    return jobs


def freeze(record):
    return tuple(record[k] for k in KEYS)


# ---- saved files ----

FILE_NAME = re.compile(r"(\d{14})_(.+)\.json")


def save_all(d, folder, confirmation, shot=None):
    """File > Save As All into the new `folder` through the real chooser;
    returns what read_saved reads there."""
    os.makedirs(folder)
    d.menu(3)
    d.choose_path("Save All Log", folder)
    d.close_message(confirmation, None, shot)
    return read_saved(folder)


def read_saved(folder):
    """Job id -> (raw bytes, records) of the files a Save As All wrote."""
    saved = {}
    for name in sorted(os.listdir(folder)):
        m = FILE_NAME.fullmatch(name)
        if not m:
            raise Failure(f"unexpected file name {name} in {folder}")
        path = os.path.join(folder, name)
        mode = os.stat(path).st_mode & 0o777
        if mode != 0o644:
            raise Failure(f"{name} has mode {oct(mode)}, not 0o644")
        raw = open(path, "rb").read()
        if raw[:1] != b"[" or raw[-1:] != b"]":
            raise Failure(f"{name} is not one compact JSON array: {raw[:60]!r}...{raw[-20:]!r}")
        try:
            records = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda p: p)
        except ValueError as e:
            raise Failure(f"{name} is not JSON: {e}")
        plain = []
        for pairs in records:
            if [k for k, _ in pairs] != KEYS:
                raise Failure(f"{name}: a record has keys {[k for k, _ in pairs]}, not {KEYS}")
            plain.append(dict(pairs))
        job = m[2]
        if job in saved:
            raise Failure(f"two files for job {job} in {folder}")
        if any(r["jobId"] != job for r in plain):
            raise Failure(f"{name} holds records of another job")
        saved[job] = (raw, plain)
    return saved


def save_all_holds(d, folder, streams, expected):
    """Save As All into new folders under `folder` until a save holds the
    `expected` records (the view may still be reading some back), then checks
    them against the streams; returns their count."""
    def saved_all():
        saved = save_all(d, os.path.join(folder, f"saved-{time.monotonic_ns()}"),
                         "the save confirmation")
        return saved if sum(len(v[1]) for v in saved.values()) >= expected else None
    saved = poll("every record in the save", 60, saved_all, interval=1)
    total = check_against_streams(saved, streams)
    if total != expected:
        raise Failure(f"{total} records saved, {expected} sent")
    return total


def check_against_streams(saved, streams):
    """Each job's file holds exactly the job's records of both streams, and
    the records of each stream in that stream's order."""
    expected = [by_job(expected_records(s)) for s in streams]
    jobs = set().union(*expected)
    if set(saved) != jobs:
        raise Failure(f"files for jobs {sorted(saved)}, expected {sorted(jobs)}")
    for job in sorted(jobs):
        got = [freeze(r) for r in saved[job][1]]
        parts = [[freeze(r) for r in e.get(job, [])] for e in expected]
        want = Counter()
        for p in parts:
            want.update(p)
        if Counter(got) != want:
            missing = list((want - Counter(got)).elements())[:3]
            extra = list((Counter(got) - want).elements())[:3]
            raise Failure(f"job {job}: {len(got)} records saved, {sum(want.values())} sent; "
                          f"missing e.g. {missing}; not sent e.g. {extra}")
        # Records that only one stream holds must keep that stream's order.
        for i, part in enumerate(parts):
            others = Counter()
            for j, p in enumerate(parts):
                if j != i:
                    others.update(p)
            own = Counter(part)
            unique = {r for r in part if own[r] == 1 and others[r] == 0}
            if [r for r in got if r in unique] != [r for r in part if r in unique]:
                raise Failure(f"job {job}: records of connection {i + 1} out of order")
    return sum(len(v[1]) for v in saved.values())


# ---- the filter ----

def pick_filter(records):
    """A phrase and the indexes of the records that hold it (data or function
    name, without regard to case): held by one to six records, each of which
    shows it near the start of its Log cell, typeable as plain ASCII. (Typed
    in double quotes, the search takes it as one term.)"""
    def holders(phrase):
        p = phrase.lower()
        return [i for i, r in enumerate(records)
                if p in r["data"].lower() or p in r["functionName"].lower()]
    tried = set()
    for r in records:
        words = r["data"][:VISIBLE_CHARS].split(" ")
        for n in (2, 3, 4):
            phrase = " ".join(words[:n])
            if (phrase in tried or len(phrase) < 8
                    or not re.fullmatch(r"[A-Za-z0-9 %=/.-]+", phrase)):
                continue
            tried.add(phrase)
            found = holders(phrase)
            if 1 <= len(found) <= 6 and all(
                    phrase.lower() in records[i]["data"][:VISIBLE_CHARS].lower()
                    and "\n" not in records[i]["data"][:VISIBLE_CHARS] for i in found):
                return phrase, found
    raise Failure("no phrase among the loaded records that a few records hold")


def marked_rows(d, name):
    """Row bands of marked matches in the Log column of a screenshot, its
    height, and a finder of row bands of other colours."""
    w, h, px = d.image(d.shot(d.wid, name))

    def lines(x0, x1, test, y0=0, y1=h):
        found = []
        for y in range(y0, y1):
            row = px[3 * (y * w + x0):3 * (y * w + x1)]
            if any(test(row[i], row[i + 1], row[i + 2]) for i in range(0, len(row), 6)):
                found.append(y)
        return found
    marked = [b for b in bands(lines(470, 860, lambda r, g, b: abs(r - MATCH_MARK[0]) < 8
                                     and abs(g - MATCH_MARK[1]) < 8
                                     and abs(b - MATCH_MARK[2]) < 8)) if b[1] - b[0] >= 8]
    return marked, h, lines


def run(args, work):
    d = Desktop(work, args.artifacts)
    try:
        {"restart": restart_scenario, "crash": crash_scenario,
         "window": window_scenario}.get(
            args.scenario, scenario)(d, args, work)
    finally:
        d.stop_all()


def start_and_sign_in(d, args, work, env=None):
    """Starts the login service and the program (with `env` added to its
    environment), signs in (a wrong password first) and waits for the
    receiver; returns (program, port)."""
    step("display, login service, program")
    d.check_display()
    address = start_login_service(d, args.login_service, work, USER, PASSWORD)
    app, port = start_program(d, args.lumaxo, work, address, env)
    stderr_path = d.stderr_path

    step("sign-in window")
    wait_sign_in_window(d, app, "e2e-1-signin.png")
    if d.geometry(d.wid) != (300, 265):
        raise Failure(f"sign-in window is {d.geometry(d.wid)}, not 300x265")

    step("wrong password")
    type_sign_in(d, USER, "wrong<&" + PASSWORD[::-1])
    d.close_message('the "Login Failed" dialog', "Login Failed", "e2e-2-login-failed.png")
    if d.geometry(d.wid) != (300, 265):
        raise Failure(f"window is {d.geometry(d.wid)} after a failed sign-in, not 300x265")

    step("right password")
    type_sign_in(d, USER, PASSWORD)
    poll("the window to become 900x970", 30, lambda: d.geometry(d.wid) == (900, 970))
    # Grown around its centre and kept on the screen.
    poll("the grown window to lie within the screen", 10, lambda: (lambda p: p is not None and
         0 <= p[0] <= SCREEN[0] - 900 and 0 <= p[1] <= SCREEN[1] - 970)(d.position(d.wid)))
    # No smaller than the log view's size, and free to grow: no maximum, or
    # one beyond it.
    hints = d.x("xprop", "-id", d.wid, "WM_NORMAL_HINTS")
    maximum = re.search(r"maximum size: (\d+) by (\d+)", hints)
    if "minimum size: 900 by 970" not in hints or (
            maximum and (int(maximum[1]) <= 900 or int(maximum[2]) <= 970)):
        raise Failure(f"size hints after sign-in: {hints}")
    if any(k == "DIALOG" for _, _, k in d.windows()):
        raise Failure("a dialog appeared after the right password")
    poll("the receiver to start", 30, lambda: count_lines(
        stderr_path, rb"Debugger Start - port " + str(port).encode()) > 0)
    return app, port


def scenario(d, args, work):
    app, port = start_and_sign_in(d, args, work)
    stderr_path = d.stderr_path

    step("send two streams over two connections")
    streams = []
    for seed in (101, 202):
        path = os.path.join(work, f"stream-{seed}.log")
        d.x(args.sender, "--output", path, "--count", "300", "--jobs", "5", "--multiline",
            "20", "--large", "2", "--seed", str(seed))
        streams.append(open(path, "rb").read())
    senders = [d.start([args.sender, "--port", str(port), "--file", os.path.join(
        work, f"stream-{seed}.log"), "--write-size", "1-700", "--pause-us", "3000",
        "--seed", str(seed)], subprocess.DEVNULL) for seed in (101, 202)]
    for s in senders:
        try:
            if s.wait(timeout=60) != 0:
                raise Failure(f"lumaxo-send ended with status {s.returncode}")
        except subprocess.TimeoutExpired:
            raise Failure("lumaxo-send did not finish in 60 s")
    # The receiver logs a closed connection after emitting its last batch.
    poll("both connections to end", 30, lambda: count_lines(
        stderr_path, rb"connection is closed from client") >= 2)
    if count_lines(stderr_path, rb"ERROR\x1b\[0m fail to receive data parsing"):
        raise Failure("the receiver could not parse a read")

    def rows_shown():
        path = d.shot(d.wid, "e2e-3-records.png")
        return d.colours(path) > 200
    poll("records to show", 30, rows_shown, interval=0.5)

    step("Save As All")
    first = os.path.join(work, "saved-1")
    saved = save_all(d, first, "the save confirmation", "e2e-4-saved.png")
    total = check_against_streams(saved, streams)
    print(f"ok: {len(saved)} files, {total} records equal to what was sent")

    step("Reset, Load Files, Save As All again")
    d.menu(4)
    time.sleep(0.5)
    for job in sorted(saved):
        name = next(n for n in os.listdir(first) if n.endswith(f"_{job}.json"))
        d.menu(1)
        d.choose_path("Load Log", os.path.join(first, name))
        if any(k == "DIALOG" for _, _, k in d.windows()):
            d.shot(d.wid, "e2e-load-error.png")
            raise Failure(f"a dialog appeared after loading {name}")
    d.shot(d.wid, "e2e-5-loaded.png")
    again = save_all(d, os.path.join(work, "saved-2"), "the second save confirmation")
    if set(again) != set(saved):
        raise Failure(f"second save has jobs {sorted(again)}, first {sorted(saved)}")
    for job in saved:
        if again[job][1] != saved[job][1]:
            raise Failure(f"job {job}: records after loading differ from those saved")
        if again[job][0] != saved[job][0]:
            raise Failure(f"job {job}: same records but other bytes after loading")
    print(f"ok: loaded and saved again, {len(again)} files with the same bytes")

    step("type a filter into the search field")
    # The first file loaded made its job the current tab.
    job = sorted(saved)[0]
    records = saved[job][1]
    phrase, holders = pick_filter(records)
    print(f"filter {phrase!r}: records {[i + 1 for i in holders]} of {len(records)} in {job}")
    d.focus(d.wid)
    d.click(d.wid, 183, 168)  # the Time column's heading, which does nothing
    d.key("ctrl+f")
    time.sleep(0.3)
    d.type(f'"{phrase}"')

    def table_rows(name):
        return marked_rows(d, name)

    def filtered():
        marked, h, lines = table_rows("e2e-6-filtered.png")
        return marked if len(marked) == len(holders) else None
    try:
        marked = poll(f"{len(holders)} rows with marked matches", 20, filtered, interval=0.5)
    except Failure:
        marked, _, _ = table_rows("e2e-6-filtered.png")
        raise Failure(f"the table shows {len(marked)} rows with a marked match, "
                      f"expected {len(holders)} for {phrase!r}")
    # Nothing else: the Time column holds text on the marked rows only (the
    # level toggles lie further down than six rows reach).
    _, h, lines = table_rows("e2e-6-filtered.png")
    top = marked[0][0] - 20
    texts = [b for b in bands(lines(120, 250, lambda r, g, b: min(r, g, b) < 200, top, top + 420))
             if b[1] - b[0] >= 6]
    if len(texts) != len(marked) or any(not (m[0] - 20 <= t[0] <= m[1] + 20)
                                        for t, m in zip(texts, marked)):
        raise Failure(f"rows of text at {texts}, marked matches at {marked}")
    if any(k == "DIALOG" or k == "POPUP_MENU" for _, _, k in d.windows()):
        raise Failure("typing in the search field opened a menu or a dialog")
    print(f"ok: the table shows the {len(marked)} records that hold {phrase!r}, marked")

    step("Escape clears the filter")
    d.key("Escape")

    def cleared():
        marked, h, lines = table_rows("e2e-7-cleared.png")
        rows = [b for b in bands(lines(120, 250, lambda r, g, b: min(r, g, b) < 200,
                                       top, top + 420))
                if b[1] - b[0] >= 6]
        return not marked and len(rows) >= 7
    poll("the whole table again", 20, cleared, interval=0.5)
    print("ok: Escape shows every record again")

    step("a word that many records hold")
    counts = Counter(w for r in records
                     for w in set(re.findall(r"[a-z]{5,}", r["data"][:VISIBLE_CHARS])))
    word = counts.most_common(1)[0][0]
    d.key("ctrl+f")
    d.type(word)
    time.sleep(3)  # the page takes the keys a little after they are sent
    # Follows the newest: the last rows that hold it, each marked.
    poll(f"rows marked for {word!r}", 20,
         lambda: len(table_rows("e2e-8-search.png")[0]) >= 7, interval=0.5)
    d.key("Escape")
    poll("the whole table again", 20, cleared, interval=0.5)
    print(f"ok: {word!r} marks every row in view")

    step("select the first three records and copy them")
    d.click(d.wid, 183, 168)  # the table takes the keys
    d.key("Home")
    d.key("shift+Down")
    d.key("shift+Down")
    d.key("ctrl+c")

    def copied():
        out = d.x("xclip", "-o", "-selection", "clipboard", check=False)
        return out or None
    text = poll("the copied lines on the clipboard", 20, copied, interval=0.5)
    # One line a record, as a service sends it: "<level> time host ...: [tags] data".
    at = 0
    for r in records[:3]:
        found = text.find(r["data"], at)
        if found < 0 or not re.match(r"<\d> ", text[text.rfind("\n", 0, found) + 1:]):
            raise Failure(f"the clipboard does not hold record {r['data'][:40]!r} as a line "
                          f"after the ones before: {text[:300]!r}")
        at = found + len(r["data"])
    if text[at:].strip():
        raise Failure(f"more than three records on the clipboard: {text[at:at + 200]!r}")
    print("ok: the three selected records are on the clipboard as log lines, in order")

    quit_with_ctrl_q(d, app)


def web_processes(session):
    """Process ids of the web processes in the program's session."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{pid}/stat").read()
            cmdline = open(f"/proc/{pid}/cmdline", "rb").read()
        except OSError:
            continue
        # The fields after the command's closing parenthesis: state, ppid,
        # pgrp, session.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == session and b"WebKitWebProcess" in cmdline:
            found.append(int(pid))
    return found


def send_stream(d, args, work, port, seed, count):
    """Sends a generated stream over one connection; returns its bytes once
    the receiver has seen the connection end."""
    path = os.path.join(work, f"stream-{seed}.log")
    d.x(args.sender, "--output", path, "--count", str(count), "--jobs", "3", "--seed", str(seed))
    closed = count_lines(d.stderr_path, rb"connection is closed from client")
    d.x(args.sender, "--port", str(port), "--file", path, "--seed", str(seed), timeout=60)
    poll("the connection to end", 30, lambda: count_lines(
        d.stderr_path, rb"connection is closed from client") > closed)
    return open(path, "rb").read()


def restart_scenario(d, args, work):
    """The web process dies after sign-in: the program logs an Error, tells
    the user how many records the view held, loads the page straight into the
    log view without starting the receiver again, and shows what arrives."""
    app, port = start_and_sign_in(d, args, work)
    stderr_path = d.stderr_path
    listening = rb"Debugger Start - port " + str(port).encode()

    step("records before the web process dies")
    before_stream = send_stream(d, args, work, port, 303, 40)
    before = expected_records(before_stream)
    poll("records to show", 30, lambda: d.colours(d.shot(d.wid, "e2e-restart-1-before.png")) > 200,
         interval=0.5)

    step("kill the web process")
    old = poll("the web process", 20, lambda: web_processes(app.pid))
    for pid in old:
        os.kill(pid, signal.SIGKILL)
    told = (rb"ERROR\x1b\[0m the web view stopped unexpectedly; the page is loaded again, the "
            + str(len(before)).encode() + rb" records it held are given to it again")
    poll("the Error line with the record count", 20, lambda: count_lines(stderr_path, told) == 1)
    if app.poll() is not None:
        raise Failure(f"the program ended with status {app.returncode}")
    poll("a new web process", 30, lambda: [p for p in web_processes(app.pid) if p not in old])
    again = rb"the page was given its " + str(len(before)).encode() + rb" records again"
    poll("the restore's log line", 30, lambda: count_lines(stderr_path, again) == 1)
    time.sleep(2)
    if any(k == "DIALOG" for _, _, k in d.windows()):
        raise Failure("a dialog opened after the restart: nothing was lost")
    print(f"ok: a new web process, given the {len(before)} records again, and no dialog")

    step("the page comes back in the log view, the receiver as it was")
    if d.geometry(d.wid) != (900, 970):
        raise Failure(f"window is {d.geometry(d.wid)} after the restart, not 900x970")
    poll("the records from before to show again", 30,
         lambda: d.colours(d.shot(d.wid, "e2e-restart-3-restored.png")) > 200, interval=0.5)
    after_stream = send_stream(d, args, work, port, 404, 25)
    after = expected_records(after_stream)
    if count_lines(stderr_path, listening) != 1:
        raise Failure(f"{count_lines(stderr_path, listening)} receiver start lines, expected one")
    if count_lines(stderr_path, rb"fail to bind"):
        raise Failure("the receiver was started a second time")

    step("Save As All holds every record, from before the restart and after")

    save_all_holds(d, work, [before_stream, after_stream], len(before) + len(after))
    print(f"ok: the log view holds the {len(before)} records from before the restart "
          f"and the {len(after)} after")

    quit_with_ctrl_q(d, app)


def crash_scenario(d, args, work):
    """The program is killed while it holds records; a new run opens the
    session it left and shows every record that arrived a second or more
    before the kill."""
    first = os.path.join(work, "first")
    os.makedirs(first)
    state = os.path.join(work, "state")
    app, port = start_and_sign_in(d, args, first, {"XDG_STATE_HOME": state})

    step("records, then the program is killed")
    stream = send_stream(d, args, first, port, 505, 40)
    sent = expected_records(stream)
    poll("records to show", 30, lambda: d.colours(d.shot(d.wid, "e2e-crash-1-before.png")) > 200,
         interval=0.5)
    time.sleep(2)  # the store syncs at least once a second
    os.killpg(app.pid, signal.SIGKILL)
    app.wait(timeout=20)
    d.stop_all()
    print(f"ok: killed holding {len(sent)} records")

    step("a new run opens the session the killed one left")
    second = os.path.join(work, "second")
    os.makedirs(second)
    app, port = start_and_sign_in(d, args, second, {"XDG_STATE_HOME": state})
    d.menu(6)  # File > Open Session…
    time.sleep(2)  # the page's dialog and its list of sessions
    d.shot(d.wid, "e2e-crash-2-sessions.png")
    # The one session listed (the new run stores nothing yet): Tab reaches
    # its Open button first.
    d.key("Tab")
    d.key("Return")

    step("Save As All holds every record sent before the kill")

    total = save_all_holds(d, second, [stream], len(sent))
    print(f"ok: the opened session holds the {total} records sent before the kill")
    quit_with_ctrl_q(d, app)


def window_scenario(d, args, work):
    """With a page budget far below its records (PAGE_MEMORY), the view keeps
    the texts of few batches in memory and reads the rest back from the
    session on disk as they are needed: a search finds records whose texts
    are on disk, and Save As All writes every record."""
    app, port = start_and_sign_in(d, args, work, {"PAGE_MEMORY": "64K"})

    step("records far beyond the page's budget")
    stream = send_stream(d, args, work, port, 606, 3000)
    sent = expected_records(stream)
    poll("records to show", 30, lambda: d.colours(d.shot(d.wid, "e2e-window-1.png")) > 200,
         interval=0.5)

    step("a search over records whose texts are on disk")
    # The first job received is the current tab.
    job = sent[0]["jobId"]
    phrase, holders = pick_filter(by_job(sent)[job])
    print(f"filter {phrase!r}: {len(holders)} records of {job}")
    d.focus(d.wid)
    d.click(d.wid, 183, 168)  # the Time column's heading, which does nothing
    d.key("ctrl+f")
    time.sleep(0.3)
    d.type(f'"{phrase}"')
    try:
        poll(f"{len(holders)} rows with marked matches", 30,
             lambda: len(marked_rows(d, "e2e-window-2-search.png")[0]) == len(holders),
             interval=0.5)
    except Failure:
        raise Failure(f"the table shows {len(marked_rows(d, 'e2e-window-2-search.png')[0])} "
                      f"rows with a marked match, expected {len(holders)} for {phrase!r}")
    print(f"ok: the table shows the {len(holders)} records that hold {phrase!r}")
    d.key("Escape")

    step("Save As All holds every record")

    total = save_all_holds(d, work, [stream], len(sent))
    print(f"ok: the {total} records, saved as they were sent")
    quit_with_ctrl_q(d, app)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lumaxo", required=True)
    ap.add_argument("--login-service", required=True)
    ap.add_argument("--sender", required=True)
    ap.add_argument("--artifacts")
    ap.add_argument("--scenario", choices=["main", "restart", "crash", "window"], default="main")
    args = ap.parse_args()
    # The working size fits the screen, but not below the centred sign-in
    # window: the window must move as it grows.
    run_in_private_session(__file__, SCREEN)
    if args.artifacts:
        os.makedirs(args.artifacts, exist_ok=True)
    fail_on_signals()
    work = tempfile.mkdtemp(prefix="lumaxo-e2e.")
    try:
        run(args, work)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        print_log_tail(work)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("end-to-end: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
