#!/usr/bin/python3
"""Runs `panelhost serve` for a while with a control moving and the page's polling, and samples
the resident memory of the server and its module processes. Run by hand, not by the test suite.

    soak.py PANELHOST MODULE.gau... [--seconds 600] [--every 60]
"""
import argparse
import json
import os
import re
import signal
import subprocess
import time
import urllib.request

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("panelhost")
    parser.add_argument("modules", nargs="+")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--every", type=float, default=60)
    args = parser.parse_args()
    server = subprocess.Popen([args.panelhost, "serve", "--port", "0", *args.modules],
                              stdout=subprocess.PIPE, text=True)
    port = int(re.search(r"127\.0\.0\.1:(\d+)/", server.stdout.readline()).group(1))
    base = f"http://127.0.0.1:{port}"
    start = time.time()
    next_sample = start
    next_change = start
    value = 600
    changes = polls = 0
    try:
        while time.time() - start < args.seconds:
            now = time.time()
            if now >= next_sample:
                children = descendants(server.pid)
                sizes = [rss_kib(pid) for pid in children]
                print(f"{now - start:6.0f} s  server {rss_kib(server.pid)} KiB  "
                      f"children {' '.join(str(s) for s in sizes)} KiB  "
                      f"({changes} changes, {polls} polls)", flush=True)
                next_sample += args.every
            if now >= next_change:
                value = 3400 if value == 600 else 600
                body = json.dumps({"show": {"135": value}}).encode()
                request = urllib.request.Request(f"{base}/api/gauges/0/variables", data=body,
                                                 headers={"Content-Type": "application/json"})
                opener.open(request, timeout=10).read()
                changes += 1
                next_change += 0.5
            opener.open(f"{base}/api/state", timeout=10).read()
            polls += 1
            time.sleep(0.025)
        children = descendants(server.pid)
        print(f"{time.time() - start:6.0f} s  server {rss_kib(server.pid)} KiB  children "
              f"{' '.join(str(rss_kib(p)) for p in children)} KiB  ({changes} changes, "
              f"{polls} polls)", flush=True)
    finally:
        server.send_signal(signal.SIGINT)
        print(f"exit code after Ctrl-C: {server.wait(timeout=20)}")
        time.sleep(1)
        left = [p for p in children if os.path.exists(f"/proc/{p}")]
        print(f"module processes left: {len(left)}")


if __name__ == "__main__":
    main()
