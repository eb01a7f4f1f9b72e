#!/usr/bin/env python3
"""Runs the commands of the gauge makers' guide as written, from the source tree, and checks what
they made: the example's module from both toolchains, checked against its own description with
every rule kept, drawn and animated.

    walkthrough_test.py SOURCE_DIR

Every ```sh block of docs/making-a-gauge.md not marked to skip, read as the guide tests read
blocks (tests/release/guide_blocks.py), a command a line.
"""
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "release"))
from guide_blocks import blocks  # noqa: E402

GUIDE = "docs/making-a-gauge.md"


def guide_commands(guide):
    commands = [command for block in blocks(guide.read_text()) if block.marker is None
                for command in block.commands()]
    if not commands:
        sys.exit(f"{guide}: the guide has no commands")
    return commands


def main():
    source = pathlib.Path(sys.argv[1])
    outputs = {}
    for command in guide_commands(source / GUIDE):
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
    # The guide quotes the check's summary; it must be what check printed.
    for quoted in set(re.findall(r"PASSED: \d+ of \d+ rules kept", (source / GUIDE).read_text())):
        if quoted not in check:
            sys.exit(f"{GUIDE} quotes '{quoted}', which check did not print:\n{check}")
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
