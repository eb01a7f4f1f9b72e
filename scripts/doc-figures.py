#!/usr/bin/python3
"""Measures the figures docs/measurements.md quotes and writes them into it, with where and when.

    scripts/doc-figures.py                 after scripts/build.sh (runs scripts/package.sh)
    scripts/doc-figures.py --fresh-root    also installs the package in a fresh Debian 12 root
                                           (as root; debootstrap and Debian's archive needed)

Each figure table sits between `<!-- figures:NAME -->` and `<!-- /figures:NAME -->` and is
replaced whole, under a line naming the commit, the day and the machine it was measured on.
Sections not measured this time (the fresh root without --fresh-root) are left as they were.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pefile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(SOURCE, "docs/measurements.md")
PANELHOST = os.path.join(SOURCE, "build/host/tools/panelhost/cli/panelhost")
GAUGES = ("dualtach", "dualpres")
TOOLCHAINS = (("GNU", "build"), ("MSVC-style", "build/msvc"))


def run(*command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, cwd=SOURCE,
                          **options).stdout


def stamp():
    commit = run("git", "rev-parse", "--short", "HEAD").strip()
    dirty = " plus uncommitted changes" if run("git", "status", "--porcelain",
                                               "--untracked-files=no").strip() else ""
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    model = re.search(r"^model name\s*: (.*)$", open("/proc/cpuinfo").read(), re.M)
    machine = f"{model.group(1) if model else platform.machine()}, {os.cpu_count()} cores"
    load = os.getloadavg()[0]
    return (f"Measured by `scripts/doc-figures.py` on {day} at commit `{commit}`{dirty}, on "
            f"{machine} (load average {load:.1f}).")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]


def release():
    """The release files' sizes, from a package.sh run on the current build."""
    printed = run("scripts/package.sh").split()
    archive, package = (os.path.join(SOURCE, p) for p in printed)
    installed = run("dpkg-deb", "--field", package, "Installed-Size").strip()
    return table(["File", "Size"], [
        (f"`{os.path.basename(package)}`", f"{os.path.getsize(package):,} bytes"),
        ("its `Installed-Size`", f"{int(installed):,} KiB"),
        (f"`{os.path.basename(archive)}`", f"{os.path.getsize(archive):,} bytes"),
    ])


def modules():
    """Each module's bytes beyond its resources, and the resources' own."""
    rows = []
    resources = set()
    for gauge in GAUGES:
        row = [f"`{gauge}.gau`"]
        for _, folder in TOOLCHAINS:
            path = os.path.join(SOURCE, folder, gauge + ".gau")
            rsrc = sum(s.SizeOfRawData for s in pefile.PE(path, fast_load=True).sections
                       if s.Name.rstrip(b"\0") == b".rsrc")
            resources.add(rsrc)
            row.append(f"{os.path.getsize(path) - rsrc:,}")
        rows.append(row)
    return table(["Module"] + [name for name, _ in TOOLCHAINS], rows) + [
        "", "The resources (dial and needle bitmaps, version information) take " +
        " or ".join(f"{r:,}" for r in sorted(resources)) + " bytes more."]


def check_json(files, gauge_data=()):
    done = subprocess.run([PANELHOST, "check", "--json", *files, *gauge_data],
                          stdout=subprocess.PIPE, text=True, cwd=SOURCE)
    return json.loads(done.stdout)["files"]


def routines():
    """Instructions per call of each value routine, as check counts them."""
    built = [f"{folder}/{gauge}.gau" for gauge in GAUGES for _, folder in TOOLCHAINS]
    reports = check_json(built)
    # The example gauge, where its presets have built it, against its own description.
    example = [path for path in ("build/examples/oilpress.gau", "build/examples/msvc/oilpress.gau")
               if os.path.exists(os.path.join(SOURCE, path))]
    if example:
        reports += check_json(example, ("--gauge-data", "examples/oilpress"))
    counts = {}
    for path, report in zip(built + example, reports):
        gauge = os.path.basename(path).removesuffix(".gau")
        toolchain = "MSVC-style" if "/msvc/" in path else "GNU"
        for rule in report.get("rules", []):
            figures = rule.get("figures") or {}
            if rule.get("id") == "value-routine-size" and "most-instructions" in figures:
                fewest, most = figures["fewest-instructions"], figures["most-instructions"]
                shown = str(most) if fewest == most else f"{fewest} to {most}"
                counts.setdefault((gauge, figures["instruction-limit"]), {}).setdefault(
                    toolchain, set()).add(shown)
    rows = []
    for (gauge, limit), by_toolchain in counts.items():
        rows.append([f"`{gauge}`"] + [", ".join(sorted(by_toolchain.get(name, {"not built"})))
                                      for name, _ in TOOLCHAINS] + [limit])
    return table(["Gauge", "GNU", "MSVC-style", "`instructionLimit`"], rows)


def check_time():
    """Wall time of one check of both GNU modules, the whole process."""
    files = [f"build/{gauge}.gau" for gauge in GAUGES]
    times = []
    for _ in range(10):
        start = time.monotonic()
        subprocess.run([PANELHOST, "check", *files], stdout=subprocess.DEVNULL, cwd=SOURCE)
        times.append(time.monotonic() - start)
    return table(["Command", "Smallest", "Median", "Largest"], [(
        "`panelhost check build/dualtach.gau build/dualpres.gau`, 10 runs",
        f"{min(times):.2f} s", f"{statistics.median(times):.2f} s", f"{max(times):.2f} s")])


FRESH_INSTALL = r"""
set -e
export DEBIAN_FRONTEND=noninteractive
cd /root/download
before=$(dpkg-query -W -f='${binary:Package}\n' | sort)
start=$(date +%s%N)
apt-get -q update >/dev/null
updated=$(date +%s%N)
apt-get install -y -q ./panelhost_*_amd64.deb >/root/install.log
tar -xzf twin-engine-gauges-*.tar.gz
cd twin-engine-gauges-*/
panelhost check dualtach.gau dualpres.gau >/dev/null
end=$(date +%s%N)
after=$(dpkg-query -W -f='${binary:Package}\n' | sort)
echo "packages $(comm -13 <(echo "$before") <(echo "$after") | wc -l)"
echo "update $(((updated - start) / 1000000))"
echo "install $(((end - updated) / 1000000))"
sed -n 's/^Need to get \([^ ]* [kMG]*B\).*/archives \1/p; s/^After this operation, \([^ ]* [kMG]*B\).*/disk \1/p' /root/install.log
man panelhost 2>/dev/null | grep -q 'panelhost' && echo "man yes" || echo "man no"
"""


def fresh_root():
    """The package installed as the guide says, in a fresh Debian 12 (minbase) root."""
    if os.geteuid() != 0 or not shutil.which("debootstrap"):
        sys.exit("doc-figures.py: --fresh-root needs root and debootstrap")
    release_dir = os.path.join(SOURCE, "build/release")
    work = tempfile.mkdtemp(prefix="fresh-root-")
    mounted = []
    try:
        root = os.path.join(work, "root")
        mirror = "http://deb.debian.org/debian"
        for sources in ("/etc/apt/sources.list.d/debian.sources",):
            if os.path.exists(sources):
                found = re.search(r"^URIs: *(http\S*debian)$", open(sources).read(), re.M)
                mirror = found.group(1) if found else mirror
        print(f"doc-figures.py: debootstrap --variant=minbase bookworm ({mirror})", file=sys.stderr)
        run("debootstrap", "--variant=minbase", "bookworm", root, mirror)
        os.makedirs(os.path.join(root, "root/download"))
        for name in os.listdir(release_dir):
            if name.endswith((".deb", ".tar.gz")):
                shutil.copy(os.path.join(release_dir, name), os.path.join(root, "root/download"))
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        for mount in ("proc", "sys", "dev", "dev/pts"):
            run("mount", "--bind", "/" + mount, os.path.join(root, mount))
            mounted.append(os.path.join(root, mount))
        printed = run("chroot", root, "/usr/bin/env", "-i", "HOME=/root",
                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/bin/bash", "-c", FRESH_INSTALL)
    finally:
        for mount in reversed(mounted):
            subprocess.run(["umount", mount])
        if not any(os.path.ismount(m) for m in mounted):
            shutil.rmtree(work, ignore_errors=True)
    found = dict(line.split(" ", 1) for line in printed.splitlines() if " " in line)
    return table(["Figure", "Value"], [
        ("packages installed with panelhost (the package, the libraries and fonts it needs, "
         "and what it recommends)", found.get("packages", "?")),
        ("downloaded from Debian's archive", found.get("archives", "?")),
        ("disk space they take", found.get("disk", "?")),
        ("`apt-get update`", f"{int(found.get('update', '0')) / 1000:.1f} s"),
        ("from `apt-get install` of the package to the end of the first `panelhost check "
         "dualtach.gau dualpres.gau`", f"{int(found.get('install', '0')) / 1000:.1f} s"),
        ("`man panelhost` shows the manual page", found.get("man", "?")),
    ])


def replace(text, name, lines, when):
    pattern = re.compile(rf"(<!-- figures:{name} -->\n).*?(<!-- /figures:{name} -->)", re.S)
    if not pattern.search(text):
        sys.exit(f"doc-figures.py: {DOC} has no section <!-- figures:{name} -->")
    return pattern.sub(lambda m: m.group(1) + when + "\n\n" + "\n".join(lines) + "\n" +
                       m.group(2), text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fresh-root", action="store_true",
                        help="also install the package in a fresh Debian 12 root (as root)")
    arguments = parser.parse_args()
    sections = [("release", release), ("modules", modules), ("routines", routines),
                ("check-time", check_time)]
    if arguments.fresh_root:
        sections.append(("fresh-root", fresh_root))
    when = stamp()
    with open(DOC) as doc:
        text = doc.read()
    for name, measure in sections:
        print(f"doc-figures.py: measuring {name}", file=sys.stderr)
        text = replace(text, name, measure(), when)
    with open(DOC, "w") as doc:
        doc.write(text)
    print(f"doc-figures.py: wrote {', '.join(n for n, _ in sections)} into {DOC}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
