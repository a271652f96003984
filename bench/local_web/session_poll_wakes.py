#!/usr/bin/env python3
"""How often phones polling their session wake the daemon.

Starts the real joviad-daemon with its web server (in a network namespace of
its own, so port 7913 is this run's alone), joins eight phone profiles to the
party, then counts the daemon's context switches (every thread's voluntary
and involuntary ones apart, from /proc/<pid>/task/*/status) over a fixed window
with 0, 1 and 8 phones polling GET /api/profiles/<id>/session every 3 s, as
the phone web app does while it is shown. Prints wakes per second for each,
and what each polling phone adds beside the idle figure of the same run.

    bench/local_web/session_poll_wakes.py [build folder] [seconds per window] [LABEL=daemon ...]

Further daemons (e.g. one built from an earlier commit) are measured the
same way in the same run, after the build's own, for comparison.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

POLL_EVERY = 3.0
ORIGIN = "http://127.0.0.1:7913"


def in_own_network():
    if os.environ.get("SESSION_POLL_WAKES_NS") == "1":
        return
    env = dict(os.environ, SESSION_POLL_WAKES_NS="1")
    script = 'ip link set lo up && exec "$@"'
    os.execvpe("unshare", ["unshare", "--net", "--map-root-user", "sh", "-c", script, "sh",
                           sys.executable, *sys.argv], env)


def wakes(pid):
    """The daemon's threads' (voluntary, involuntary) context switches. A
    voluntary one is a thread going to sleep, to be woken again: the wakes.
    Involuntary ones are preemptions, which follow the machine's load."""
    voluntary = involuntary = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        involuntary += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return voluntary, involuntary


def request(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(ORIGIN + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=10) as answer:
        return answer.status, answer.read()


def start_daemon(program, folder):
    for sub in ("home", "data", "config", "cache"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "library.json"), "w") as library:
        library.write("[]")
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(folder, "home"),
        "XDG_DATA_HOME": os.path.join(folder, "data"),
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_CACHE_HOME": os.path.join(folder, "cache"),
        "NO_COLOR": "1",
        "JOVIAD_LIBRARY": os.path.join(folder, "library.json"),
        "JOVIAD_CATALOG": os.path.join(folder, "catalog"),
        "JOVIAD_INSTALL_DIR": os.path.join(folder, "installs"),
        "JOVIAD_STORE": os.path.join(folder, "store"),
        "JOVIAD_PLAYER_MEMORY": os.path.join(folder, "players.json"),
        "JOVIAD_TEST_NO_CONTROLLERS": "1",
        "JOVIAD_NO_MUSIC": "1",
        "JOVIAD_OFFLINE": "1",
        "JOVIAD_NO_LOBBY_WATCH": "",
        "JOVIAD_NO_PREWARM": "",
        "JOVIAD_WEB": "",
    }
    log = open(os.path.join(folder, "daemon.log"), "w")
    daemon = subprocess.Popen([program, "127.0.0.1:0"],
                              env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(os.path.join(folder, "daemon.log")) as text:
            if "Web Server & Studio bound to" in text.read():
                return daemon
        time.sleep(0.1)
    daemon.kill()
    sys.exit("the daemon's web server did not start; see " + os.path.join(folder, "daemon.log"))


def poller(profile, offset, stop, counts):
    # Phones poll on their own clocks: each starts at its own point of the period.
    if stop.wait(offset):
        return
    while not stop.wait(POLL_EVERY):
        status, body = request("GET", f"/api/profiles/{profile}/session")
        if status != 200 or not json.loads(body).get("linked"):
            counts["bad"] += 1
        counts["polls"] += 1


def measure(program, window):
    """Wakes per second of one daemon with 0, 1 and 8 phones polling."""
    with tempfile.TemporaryDirectory() as folder:
        daemon = start_daemon(program, folder)
        try:
            phones = [f"phone{i}" for i in range(8)]
            for profile in phones:
                request("POST", "/api/profiles", {"id": profile, "username": profile.title(), "avatar": ""})
                request("POST", f"/api/profiles/{profile}/join", {})
            time.sleep(5)  # the joins' own work settles
            rows = []
            for polling in (0, 1, 8):
                stop = threading.Event()
                counts = {"polls": 0, "bad": 0}
                threads = [threading.Thread(target=poller, args=(p, i * POLL_EVERY / 8, stop, counts))
                           for i, p in enumerate(phones[:polling])]
                for thread in threads:
                    thread.start()
                time.sleep(2 * POLL_EVERY)  # every phone is into its rhythm
                before, started = wakes(daemon.pid), time.monotonic()
                time.sleep(window)
                after, ended = wakes(daemon.pid), time.monotonic()
                stop.set()
                for thread in threads:
                    thread.join()
                seconds = ended - started
                rows.append((polling, (after[0] - before[0]) / seconds, (after[1] - before[1]) / seconds, counts))
            return rows
        finally:
            daemon.terminate()
            daemon.wait(timeout=60)


def main():
    in_own_network()
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build")
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    daemons = [("this build", os.path.join(os.path.abspath(build), "bin/joviad-daemon"))]
    daemons += [tuple(arg.split("=", 1)) for arg in sys.argv[3:]]
    print(f"daemon wakes per second over {window:.0f} s, phones polling every {POLL_EVERY:.0f} s:")
    for label, program in daemons:
        rows = measure(program, window)
        idle = rows[0][1]
        print(f" {label}:")
        for polling, rate, preempted, counts in rows:
            added = f", {(rate - idle) / polling:.2f}/s per phone over idle" if polling else " (reference)"
            print(f"  {polling} phones: {rate:6.2f} wakes/s{added}; {preempted:.2f} preemptions/s; "
                  f"{counts['polls']} polls, {counts['bad']} not answered as linked")


if __name__ == "__main__":
    main()
