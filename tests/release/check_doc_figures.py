#!/usr/bin/python3
"""Holds the figures of the README and docs/ to what produces them.

    check_doc_figures.py SOURCE_DIR PANELHOST MODULE.gau...

- Every rule count quoted in prose (`PASSED: N of N rules kept`) is the number of rules
  `panelhost check` keeps for each given module, all groups on. (Counts inside shell blocks are
  quoted output, which the guide tests check against the commands they follow.)
- Every table docs/measurements.md leaves to scripts/doc-figures.py has been written by it, under
  the line saying where and when.
- The example document of docs/check-json.md is what `check --json` prints for its two files (a
  manifold-pressure module and a text file), rule for rule; only the time taken may differ.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```.*?^```", re.S | re.M)
QUOTE = re.compile(r"PASSED: (\d+) of (\d+) rules kept")
SECTION = re.compile(r"<!-- figures:([\w-]+) -->\n(.*?)<!-- /figures:\1 -->", re.S)


def json_example_faults(source, panelhost, modules):
    """How the example of docs/check-json.md differs from what check --json prints for it."""
    with open(os.path.join(source, "docs/check-json.md")) as guide:
        text = guide.read()
    block = re.search(r"^## Example\n.*?^```json\n(.*?)^```", text, re.S | re.M)
    if not block:
        return ["docs/check-json.md: no example document under '## Example'"]
    example = json.loads(block.group(1))["files"]
    module = next((m for m in modules if os.path.basename(m) == "dualpres.gau"), None)
    if module is None or len(example) != 2:
        return ["docs/check-json.md: the example is not a dualpres module and a text file"]
    # The files as the example names them, in a folder of their own.
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, os.path.dirname(example[0]["file"])), exist_ok=True)
        shutil.copy(module, os.path.join(folder, example[0]["file"]))
        with open(os.path.join(folder, example[1]["file"]), "w") as notes:
            notes.write("Notes on the panel: which gauge goes where, and why.\n" * 4)
        done = subprocess.run([panelhost, "check", "--json", example[0]["file"],
                               example[1]["file"]], cwd=folder, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    printed = json.loads(done.stdout)["files"]
    faults = []
    for key in ("file", "gauge", "base", "passed"):
        if example[0][key] != printed[0].get(key):
            faults.append(f"'{key}' is {printed[0].get(key)!r}, not {example[0][key]!r}")
    if os.path.basename(example[0]["description"]) != os.path.basename(
            printed[0].get("description") or ""):
        faults.append(f"'description' is {printed[0].get('description')!r}")
    rules = {rule["id"] + rule["name"]: rule for rule in printed[0].get("rules", [])}
    for rule in example[0]["rules"]:
        if rules.get(rule["id"] + rule["name"]) != rule:
            faults.append(f"the rule {rule['id']} is\n  {rules.get(rule['id'] + rule['name'])}\n"
                          f"where the example has\n  {rule}")
    if example[1] != printed[1]:
        faults.append(f"the text file gives {printed[1]}, not {example[1]}")
    return [f"docs/check-json.md: the example: {fault}" for fault in faults]


def main():
    source, panelhost, modules = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3:]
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
    faults += json_example_faults(source, panelhost, modules)
    if not quoted:
        faults.append("no guide quotes the rule count any more; this check has nothing to hold")
    if faults:
        sys.exit("\n".join(faults))
    print(f"{quoted} quoted rule counts agree; every generated table is written; the "
          "check --json example is what check prints")


if __name__ == "__main__":
    main()
