#!/usr/bin/python3
"""A day of the bench, quickly: runs `panelhost serve` with the panel's updates as fast as they go
(`--panel-interval 0`) until every gauge has had UPDATES updates (1.6 million, a day at 18 a
second), with a page listening to the pushed state and a dial value changed every half second,
and reports the resident memory of the server and of every process under it at the start and at
the end. A benchmark, run by hand, not by the test suite.

    soak.py PANELHOST MODULE.gau... [--updates 1600000] [--every 60]
"""
import argparse
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.request

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
UPDATE_INTERVAL = 1 / 18  # the gauges' simulated time goes on by this much an update


def descendants(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if parent == pid:
                found.append(int(entry))
                found.extend(descendants(int(entry)))
    return found


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as cmdline:
            words = cmdline.read().split("\0")
    except OSError:
        return "?"
    if "--module-process" in words:
        return f"module process {os.path.basename(words[-2])}"
    return "process"


def sample(server, label, updates, changes, events):
    line = f"{label}: {updates:>9} updates a gauge, {changes} changes, {events} events pushed; " \
           f"server {rss_kib(server.pid) / 1024:.1f} MB"
    for pid in descendants(server.pid):
        line += f"; {describe(pid)} (pid {pid}) {rss_kib(pid) / 1024:.1f} MB"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("panelhost")
    parser.add_argument("modules", nargs="+")
    parser.add_argument("--updates", type=int, default=1_600_000)
    parser.add_argument("--every", type=float, default=60, help="seconds between samples")
    args = parser.parse_args()
    server = subprocess.Popen([args.panelhost, "serve", "--port", "0", "--panel-interval", "0",
                               *args.modules], stdout=subprocess.PIPE, text=True)
    port = int(re.search(r"127\.0\.0\.1:(\d+)/", server.stdout.readline()).group(1))
    base = f"http://127.0.0.1:{port}"
    events = [0]

    def listen():
        """A page's event stream, read and counted."""
        try:
            with opener.open(f"{base}/api/events", timeout=60) as stream:
                for line in stream:
                    if line.startswith(b"event:"):
                        events[0] += 1
        except Exception:
            pass

    threading.Thread(target=listen, daemon=True).start()
    time.sleep(1)
    start = time.time()
    updates, changes, value = 0, 0, 600
    sample(server, "start", updates, changes, events[0])
    next_sample = start + args.every
    try:
        while updates < args.updates:
            value = 3400 if value == 600 else 600
            body = json.dumps({"show": {"135": value}}).encode()
            request = urllib.request.Request(f"{base}/api/gauges/0/variables", data=body,
                                             headers={"Content-Type": "application/json"})
            opener.open(request, timeout=30).read()
            changes += 1
            time.sleep(0.5)
            states = json.load(opener.open(f"{base}/api/state", timeout=30))
            faults = [s["fault"] for s in states if s["fault"]]
            if faults:
                print("fault:", faults)
                break
            updates = min(round(s["time"] / UPDATE_INTERVAL) for s in states)
            if time.time() >= next_sample:
                sample(server, f"{time.time() - start:6.0f} s", updates, changes, events[0])
                next_sample += args.every
        sample(server, f"end after {time.time() - start:.0f} s", updates, changes, events[0])
    finally:
        children = descendants(server.pid)
        server.send_signal(signal.SIGINT)
        print(f"exit code after Ctrl-C: {server.wait(timeout=20)}")
        time.sleep(1)
        left = [p for p in children if os.path.exists(f"/proc/{p}")]
        print(f"processes left: {len(left)}")


if __name__ == "__main__":
    main()
