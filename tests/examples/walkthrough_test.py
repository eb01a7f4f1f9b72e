#!/usr/bin/env python3
"""Runs the commands of the README's "Making your own gauge" section as written, from the
source tree, and checks what they made: the example's module from both toolchains, checked
against its own description with every rule kept, drawn and animated.

    walkthrough_test.py SOURCE_DIR
"""
import pathlib
import re
import subprocess
import sys


def section_commands(readme):
    text = readme.read_text()
    section = re.search(r"^## Making your own gauge\n(.*?)^## ", text, re.S | re.M)
    if not section:
        sys.exit(f"{readme}: no section 'Making your own gauge'")
    blocks = re.findall(r"```sh\n(.*?)```", section.group(1), re.S)
    commands = [line for block in blocks for line in block.splitlines()
                if line.strip() and not line.startswith("#")]
    if not commands:
        sys.exit(f"{readme}: the section has no commands")
    return commands


def main():
    source = pathlib.Path(sys.argv[1])
    outputs = {}
    for command in section_commands(source / "README.md"):
        print(f"$ {command}", flush=True)
        run = subprocess.run(command, shell=True, cwd=source, capture_output=True, text=True)
        print(run.stdout[-4000:], run.stderr[-4000:], sep="", flush=True)
        if run.returncode != 0:
            sys.exit(f"exit {run.returncode}: {command}")
        outputs[command] = run.stdout

    check = next(out for command, out in outputs.items() if " check " in command)
    for module in ("build/examples/oilpress.gau", "build/examples/msvc/oilpress.gau"):
        report = re.search(re.escape(module) + r': gauge "oilpress".*?\n  (PASSED|FAILED)[^\n]*',
                           check, re.S)
        if not report or "described by examples/oilpress/gauge.json" not in report.group(0):
            sys.exit(f"check did not report {module} against its description:\n{check}")
        if "FAIL" in report.group(0).replace("FAILED", "") or \
                not re.search(r"PASSED: (\d+) of \1 rules kept", report.group(0)):
            sys.exit(f"{module} does not keep every rule:\n{report.group(0)}")
        if "N/A" in report.group(0) or "NOT " in report.group(0):
            sys.exit(f"{module}: a rule was not applied:\n{report.group(0)}")
    for picture, magic in (("build/examples/oilpress.png", b"\x89PNG"),
                           ("build/examples/oilpress-startup.gif", b"GIF89a")):
        data = (source / picture).read_bytes()
        if not data.startswith(magic):
            sys.exit(f"{picture} is not a {magic!r} file")
    render = next(out for command, out in outputs.items() if " render " in command)
    for line in ("variable 146 shows 60: raw 8640", "variable 181 shows 65: raw 9360"):
        if line not in render:
            sys.exit(f"render did not say '{line}':\n{render}")
    animate = next(out for command, out in outputs.items() if " animate " in command)
    if "120 frames at 30 per second" not in animate:
        sys.exit(f"animate did not draw the scenario's 4 s:\n{animate}")
    print("the walk-through ran as written")


if __name__ == "__main__":
    main()
