"""The shell blocks of a guide, as the tests that run the guides read them.

A block is a ```sh fence. An HTML comment right before it, which a reader of the rendered page
never sees, says when it is not run:
  <!-- guide-test: skip (why) -->   never run by a test (the why is printed)
  <!-- guide-test: installs -->     installs the package: run only on a machine of its own
Inside a block, a comment line of `#` and three spaces quotes what the command before it prints:
the test requires each such line in the block's output, so a quoted figure cannot drift. `...` in
a quoted line stands for any text within that output line.
"""
import re

MARK = re.compile(r"<!--\s*guide-test:\s*(skip|installs)\b(.*?)-->")
QUOTE = re.compile(r"^#   (.*\S)\s*$")


class Block:
    def __init__(self, line, marker, text):
        self.line = line  # the first line of the block's body, counted from 1
        self.marker = marker  # None, or (kind, why)
        self.text = text

    def commands(self):
        """The block's command lines: neither blank nor comments."""
        return [l for l in self.text.splitlines() if l.strip() and not l.lstrip().startswith("#")]

    def quoted_output(self):
        """The lines the block says its commands print."""
        return [m.group(1) for m in map(QUOTE.match, self.text.splitlines()) if m]


def blocks(markdown):
    """Every ```sh block of a markdown text, in order."""
    found = []
    lines = markdown.splitlines()
    marker = None
    number = 0
    while number < len(lines):
        line = lines[number]
        match = MARK.search(line)
        if match:
            marker = match.group(1), match.group(2).strip().strip("()")
        elif line.startswith("```sh"):
            start = number + 1
            body = []
            number += 1
            while number < len(lines) and not lines[number].startswith("```"):
                body.append(lines[number])
                number += 1
            found.append(Block(start + 1, marker, "\n".join(body) + "\n"))
            marker = None
        elif line.strip():
            marker = None
        number += 1
    return found


def printed(quoted, output):
    """Whether one line of the output holds the quoted line, `...` standing for any text."""
    parts = [part.strip() for part in quoted.split("...") if part.strip()]
    for line in output.splitlines():
        at = 0
        for part in parts:
            at = line.find(part, at)
            if at < 0:
                break
            at += len(part)
        else:
            return True
    return False


def missing_output(block, output):
    """The quoted lines of a block that its output lacks."""
    return [quoted for quoted in block.quoted_output() if not printed(quoted, output)]
