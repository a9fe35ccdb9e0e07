#!/usr/bin/env python3
"""Start, memory and idle wake-ups of Lumivane against a bare GTK 3 window.

Run under an X server and a session bus (run.sh provides both). Each round
starts each program with a fresh HOME, in alternating order, and measures:
the time from exec to its window being viewable, its resident memory 2 s
later, and its context switches (all threads) over 5 idle seconds.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("ROUNDS", "5"))


def viewable(title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.returncode == 0 and r.stdout.strip() != b""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def measure(binary, title):
    home = tempfile.mkdtemp(prefix="bench-shell-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), NO_AT_BRIDGE="1")
    start = time.monotonic()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 30
        while not viewable(title):
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError(f"{binary}: no window")
            time.sleep(0.005)
        mapped = time.monotonic() - start
        time.sleep(2)
        rss = rss_kib(p.pid)
        before = switches(p.pid)
        time.sleep(5)
        wakeups = (switches(p.pid) - before) / 5
        return mapped, rss, wakeups
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    lumivane, bare = sys.argv[1], sys.argv[2]
    got = {"lumivane": [], "bare": []}
    for i in range(ROUNDS):
        order = [("lumivane", lumivane, "Lumivane"), ("bare", bare, "Bare")]
        if i % 2:
            order.reverse()
        for name, binary, title in order:
            got[name].append(measure(binary, title))
    med = {k: [statistics.median(x[j] for x in v) for j in range(3)] for k, v in got.items()}
    print(f"rounds: {ROUNDS}, medians")
    print("| program | launch to viewable window | resident memory | wake-ups per idle second |")
    print("|---|---|---|---|")
    for k in ("bare", "lumivane"):
        m = med[k]
        print(f"| {k} | {m[0] * 1000:.0f} ms | {m[1] / 1024:.1f} MiB | {m[2]:.1f} |")
    b, l = med["bare"], med["lumivane"]
    wake = f"{l[2] / b[2]:.2f}" if b[2] > 0 else f"{l[2]:.1f} vs 0"
    print(f"| ratio lumivane / bare | {l[0] / b[0]:.2f} | {l[1] / b[1]:.2f} | {wake} |")


if __name__ == "__main__":
    main()
