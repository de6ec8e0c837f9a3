"""Driving the real program on a private X display, as a person would: the
windows, keys, clicks and screenshots that the desktop tests and benchmarks
share, and a signed-in program to start from.

Run under tests/support/private_session.sh (a private display and session bus
in a temporary HOME).
"""
import os
import re
import shutil
import socket
import signal
import subprocess
import sys
import time


class Failure(Exception):
    pass


def step(text):
    print(f"--- {text}", flush=True)


def run_in_private_session(script, screen):
    """Starts `script` again under private_session.sh with a `screen` of
    (width, height), unless it already runs under one."""
    if "LUMAXO_SESSION_DIR" in os.environ:
        return
    session = os.path.join(os.path.dirname(os.path.abspath(__file__)), "private_session.sh")
    os.execvp("bash", ["bash", session, "--screen", f"{screen[0]}x{screen[1]}",
                       sys.executable, os.path.abspath(script)] + sys.argv[1:])


def fail_on_signals():
    """A time-out or Ctrl+C becomes a Failure, so the clean-up still runs."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda n, f: (_ for _ in ()).throw(Failure(f"stopped by signal {n}")))


def print_log_tail(work):
    """The end of the program's diagnostic log in `work`, to standard error."""
    log = os.path.join(work, "stderr")
    if os.path.exists(log):
        tail = open(log, "rb").read()[-3000:].decode("utf-8", "replace")
        print(f"--- program's diagnostic log (end)\n{tail}", file=sys.stderr)


def quit_with_ctrl_q(d, app):
    """Ctrl+Q in the main window ends the program with status 0."""
    step("Ctrl+Q")
    d.focus(d.wid)
    d.key("ctrl+q")
    try:
        status = app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise Failure("Ctrl+Q did not end the program")
    if status != 0:
        raise Failure(f"the program ended with status {status}")
    print("ok: Ctrl+Q ends with status 0")


def poll(what, seconds, check, interval=0.2):
    """Returns check()'s first truthy value, or fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {seconds} s waiting for {what}")
        time.sleep(interval)


def read_ppm(raw):
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", raw)
    if not m:
        raise Failure("convert did not write a PPM image")
    return int(m[1]), int(m[2]), raw[m.end():]


def bands(lines):
    """Runs of consecutive line numbers: [(first, last), ...]."""
    runs = []
    for y in lines:
        if runs and y == runs[-1][1] + 1:
            runs[-1] = (runs[-1][0], y)
        else:
            runs.append((y, y))
    return runs


# ---- the desktop ----

class Desktop:
    def __init__(self, work, artifacts=None):
        self.work = work
        self.procs = []  # (Popen, own process group)
        self.env = dict(os.environ)
        self.shots = artifacts
        self.wid = None

    def start(self, argv, stdout, stderr=subprocess.STDOUT, group=False):
        p = subprocess.Popen(argv, stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
                             env=self.env, start_new_session=group)
        self.procs.append((p, group))
        return p

    def stop_all(self):
        for p, group in reversed(self.procs):
            if p.poll() is None:
                try:
                    if group:
                        os.killpg(p.pid, signal.SIGKILL)
                    else:
                        p.kill()
                except ProcessLookupError:
                    pass
            elif group:
                # The bus and what it started may outlive the group's leader.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass

    def x(self, *argv, timeout=15, check=True):
        try:
            r = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{' '.join(argv)} did not finish in {timeout} s")
        if check and r.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed: {r.stderr.strip()}")
        return r.stdout

    def check_display(self):
        """The display and bus come from tests/support/private_session.sh."""
        if not self.env.get("DISPLAY") or not self.env.get("DBUS_SESSION_BUS_ADDRESS"):
            raise Failure("no private display and session bus (run under private_session.sh)")
        self.env.pop("PORT", None)

    def windows(self):
        """Visible windows of the program: (id, name, type)."""
        out = self.x("xdotool", "search", "--onlyvisible", "--class", "lumaxo", check=False)
        found = []
        for wid in out.split():
            name = self.x("xdotool", "getwindowname", wid, check=False).strip()
            kind = self.x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False)
            found.append((wid, name, kind.split("_NET_WM_WINDOW_TYPE_")[-1].strip()))
        return found

    def dialog(self, what, name=None, seconds=20):
        """Waits for a dialog window (by title when given) and returns its id."""
        def find():
            for wid, title, kind in self.windows():
                if kind == "DIALOG" and (name is None or title == name):
                    return wid
            return None
        return poll(what, seconds, find)

    def no_dialog(self, what, seconds=20):
        poll(what, seconds, lambda: not any(k == "DIALOG" for _, _, k in self.windows()))

    def geometry(self, wid):
        out = self.x("xdotool", "getwindowgeometry", wid)
        m = re.search(r"Geometry: (\d+)x(\d+)", out)
        return (int(m[1]), int(m[2])) if m else None

    def position(self, wid):
        out = self.x("xdotool", "getwindowgeometry", wid)
        m = re.search(r"Position: (-?\d+),(-?\d+)", out)
        return (int(m[1]), int(m[2])) if m else None

    def shot(self, wid, name):
        path = os.path.join(self.shots, name) if self.shots else os.path.join(self.work, name)
        # import waits for a click when the window is gone: hence the time-out.
        self.x("timeout", "10", "import", "-window", wid, path, timeout=15)
        return path

    def colours(self, path):
        try:
            return int(self.x("convert", path, "-format", "%k", "info:").strip() or 0)
        except (Failure, ValueError):
            return 0

    def image(self, path):
        """(width, height, RGB bytes) of a screenshot."""
        r = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True,
                           timeout=30)
        if r.returncode != 0:
            raise Failure(f"convert could not read {path}")
        return read_ppm(r.stdout)

    def focus(self, wid):
        self.x("xdotool", "windowfocus", "--sync", wid)

    def key(self, *keys):
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        # Typed slowly: the web view drops keys that arrive in a burst.
        self.x("xdotool", "type", "--delay", "60", text, timeout=60)

    def click(self, wid, x, y):
        self.x("xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1")

    def menu(self, downs):
        """Opens File with F10 and activates the item `downs` steps down."""
        self.focus(self.wid)
        self.key("F10")
        poll("the File menu", 10, lambda: any(k == "POPUP_MENU" for _, _, k in self.windows()))
        self.key(*(["Down"] * downs))
        self.key("Return")

    def choose_path(self, title, path):
        d = self.dialog(f'the "{title}" dialog', title)
        self.focus(d)
        self.key("ctrl+l")
        time.sleep(0.3)
        self.type(path)
        time.sleep(0.3)
        self.key("Return")
        poll(f'the "{title}" dialog to close', 20,
             lambda: not any(t == title for _, t, _ in self.windows()))

    def close_message(self, what, name=None, shot=None):
        d = self.dialog(what, name)
        if shot:
            time.sleep(0.3)
            self.shot(d, shot)
        self.focus(d)
        self.key("Return")
        poll(f"{what} to close", 20, lambda: d not in [w for w, _, _ in self.windows()])


# Where the sign-in window's Login button lies, in window pixels.
LOGIN_BUTTON = (254, 207)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_STORED = re.compile(rb"page stored records: (\d+)")


def stored_records(log_path):
    """The page's latest count of stored records in the program's log (0 before any;
    LUMAXO_REPORT_TIMING=1 makes the page log it)."""
    try:
        with open(log_path, "rb") as f:
            found = _STORED.findall(f.read())
    except OSError:
        return 0
    return int(found[-1]) if found else 0


def count_lines(path, pattern):
    try:
        with open(path, "rb") as f:
            return len(re.findall(pattern, f.read()))
    except OSError:
        return 0


def start_login_service(d, service, work, user, password):
    """The development login service on 127.0.0.1 knowing one user; returns
    its address."""
    users = os.path.join(work, "users")
    with open(users, "w") as f:
        f.write(f"{user}:{password}\n")
    os.chmod(users, 0o600)
    log = open(os.path.join(work, "login.log"), "w+")
    d.start([service, "--port", "0", "--users", users], log)
    return poll("the login service", 20, lambda: re.search(
        r"listening on (http://127\.0\.0\.1:\d+)", open(log.name).read()))[1]


def start_program(d, exe, work, address, env=None, nofile=None):
    """A copy of the program (its settings are read from config/ beside it)
    with its diagnostic log in work/stderr; returns (process, receiver port).
    `nofile`: (soft, hard) limits on open descriptors to start it with."""
    port = free_port()
    bindir = os.path.join(work, "bin")
    os.makedirs(os.path.join(bindir, "config"))
    copy = shutil.copy(exe, bindir)
    # The web process extension is loaded from beside the program only (an
    # older build, run as a benchmark's baseline, has none).
    extensions = os.path.join(os.path.dirname(exe), "lumaxo-web-extensions")
    if os.path.isdir(extensions):
        shutil.copytree(extensions, os.path.join(bindir, "lumaxo-web-extensions"))
    with open(os.path.join(bindir, "config", "app.env"), "w") as f:
        f.write(f"PORT={port}\nLOGIN_URL={address}/api/v1/login\nPUBLIC_IP_URL={address}/ip\n")
    d.stderr_path = os.path.join(work, "stderr")
    saved = d.env
    # The sessions it stores stay in the test's own folder.
    d.env = dict(saved, XDG_STATE_HOME=os.path.join(work, "state"))
    d.env.update(env or {})
    try:
        limits = f"ulimit -Sn {nofile[0]} && ulimit -Hn {nofile[1]} && " if nofile else ""
        app = d.start(["bash", "-c", limits + 'exec "$1" 2>"$2"', "_", copy, d.stderr_path],
                      open(os.path.join(work, "stdout"), "w"), group=True)
    finally:
        d.env = saved
    return app, port


def wait_sign_in_window(d, app, shot="signin.png"):
    """Waits for the sign-in window and its painted form (the screenshot
    `shot` shows it); sets d.wid."""
    try:
        d.wid = poll("a window titled Lumaxo", 60, lambda: next(
            (w for w, n, k in d.windows() if n == "Lumaxo" and k == "NORMAL"), None))
    except Failure as e:
        # Say whether the program died, or mapped nothing, or is unseen.
        unmapped = d.x("xdotool", "search", "--name", "Lumaxo", check=False).split()
        raise Failure(f"{e} (program {'running' if app.poll() is None else 'ended'}, "
                      f"unmapped windows named Lumaxo: {unmapped}, display {d.env['DISPLAY']})")

    # The form is up once the blue Login button is painted where it is clicked.
    def button_painted():
        w, h, px = d.image(d.shot(d.wid, shot))
        if w < LOGIN_BUTTON[0] + 1 or h < LOGIN_BUTTON[1] + 1:
            return False
        i = 3 * (LOGIN_BUTTON[1] * w + LOGIN_BUTTON[0])
        r, b = px[i], px[i + 2]
        return b >= 200 and r <= b - 80
    poll("the sign-in form to paint", 60, button_painted, interval=0.5)
    time.sleep(0.5)


def type_sign_in(d, user, password):
    """Types the user and password into the form and presses Login."""
    d.click(d.wid, 150, 52)
    time.sleep(0.3)
    d.key("ctrl+a")
    d.type(user)
    d.click(d.wid, 150, 130)
    time.sleep(0.3)
    d.key("ctrl+a")
    d.type(password)
    time.sleep(0.3)
    d.click(d.wid, *LOGIN_BUTTON)


def sign_in(d, app, user, password, port, tries=3):
    """From a started program to the log view with its receiver listening.
    The web view may drop keys typed while it is busy: a sign-in that fails
    (its dialog says so) or comes to nothing is typed again."""
    wait_sign_in_window(d, app)
    for attempt in range(1, tries + 1):
        type_sign_in(d, user, password)

        def outcome():
            if d.geometry(d.wid) == (900, 970):
                return "signed in"
            if any(k == "DIALOG" for _, _, k in d.windows()):
                return "dialog"
            return None
        try:
            result = poll("the window to become 900x970", 30, outcome)
        except Failure:
            if attempt == tries:
                raise
            print(f"sign-in attempt {attempt} came to nothing; typing again", flush=True)
            continue
        if result == "signed in":
            break
        if attempt == tries:
            raise Failure("the sign-in failed (a dialog says so)")
        print(f"sign-in attempt {attempt} failed; typing again", flush=True)
        d.close_message("the sign-in failure dialog")
    poll("the receiver to start", 30, lambda: count_lines(
        d.stderr_path, rb"Debugger Start - port " + str(port).encode()) > 0)
