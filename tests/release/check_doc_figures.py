#!/usr/bin/python3
"""Holds the figures of the README and docs/ to what produces them.

    check_doc_figures.py SOURCE_DIR PANELHOST MODULE.gau...

- Every rule count quoted in prose (`PASSED: N of N rules kept`) is the number of rules
  `panelhost check` keeps for each given module, all groups on. (Counts inside shell blocks are
  quoted output, which the guide tests check against the commands they follow.)
- Every table docs/measurements.md leaves to scripts/doc-figures.py has been written by it, under
  the line saying where and when.
"""
import glob
import json
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^```.*?^```", re.S | re.M)
QUOTE = re.compile(r"PASSED: (\d+) of (\d+) rules kept")
SECTION = re.compile(r"<!-- figures:([\w-]+) -->\n(.*?)<!-- /figures:\1 -->", re.S)


def main():
    source, panelhost, modules = sys.argv[1], sys.argv[2], sys.argv[3:]
    done = subprocess.run([panelhost, "check", "--json", *modules], stdout=subprocess.PIPE,
                          text=True)
    reports = json.loads(done.stdout)["files"]
    counts = {len(report["rules"]) for report in reports}
    if done.returncode != 0 or len(counts) != 1:
        sys.exit(f"check did not keep every rule of {modules} alike:\n{done.stdout}")
    rules = counts.pop()
    print(f"check keeps {rules} rules for each of {', '.join(modules)}")

    faults = []
    guides = ["README.md"] + sorted(glob.glob("docs/**/*.md", root_dir=source, recursive=True))
    quoted = 0
    for guide in guides:
        with open(os.path.join(source, guide)) as file:
            text = file.read()
        for match in QUOTE.finditer(FENCE.sub("", text)):
            quoted += 1
            if {int(match.group(1)), int(match.group(2))} != {rules}:
                faults.append(f"{guide}: quotes '{match.group(0)}'; check keeps {rules} rules")
        for name, body in SECTION.findall(text):
            if "Measured by `scripts/doc-figures.py`" not in body or "|" not in body:
                faults.append(f"{guide}: the figures '{name}' were never written: run "
                              "scripts/doc-figures.py")
    if not quoted:
        faults.append("no guide quotes the rule count any more; this check has nothing to hold")
    if faults:
        sys.exit("\n".join(faults))
    print(f"{quoted} quoted rule counts agree; every generated table is written")


if __name__ == "__main__":
    main()
