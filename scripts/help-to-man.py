#!/usr/bin/env python3
"""Turns panelhost's help, as CLI11 lays it out, into man-page text (roff) for help2man to include.

    panelhost --help | help-to-man.py --tables-only   # the options and subcommands
    panelhost COMMAND --help | help-to-man.py         # a command's whole help

Left to itself, help2man fills every paragraph, which runs an example's lines (the animate
scenario) into one. Here prose is filled, each row of an option or subcommand table becomes a
tagged paragraph, and every line indented past the table's text column, or indented in prose,
stays a line of its own.
"""
import sys

TABLES = ("Options:", "Positionals:", "Subcommands:")
TEXT_COLUMN = 30  # where CLI11 starts the description of a row


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def convert(lines, tables_only):
    out = []
    verbatim = []
    in_table = False
    started = not tables_only

    def flush():
        if verbatim:
            depth = min(len(l) - len(l.lstrip()) for l in verbatim)
            out.extend([".RS", ".nf"] + [escape(l[depth:]) for l in verbatim] + [".fi", ".RE"])
            verbatim.clear()

    def indent_of(line):
        return len(line) - len(line.lstrip()) if line.strip() else None

    for number, line in enumerate(lines):
        indent = indent_of(line)
        if not line.strip():
            flush()
            in_table = False
            continue
        if indent == 0:
            if line.strip() in TABLES:
                started = True
                in_table = True
                flush()
                out += [".SS " + escape(line.strip().rstrip(":"))] if tables_only else \
                    [".PP", "\\fB" + escape(line.strip()) + "\\fR"]
                continue
            if not started:
                continue
            flush()
            in_table = False
            out += [".PP", escape(line)]
            continue
        if not started:
            continue
        if in_table and indent == 2:
            flush()
            # A name that fits leaves its text at the column; a longer one has it on the next line.
            text_below = number + 1 < len(lines) and indent_of(lines[number + 1]) == TEXT_COLUMN
            fits = not text_below and line[TEXT_COLUMN - 1:TEXT_COLUMN] == " "
            name, text = (line[:TEXT_COLUMN], line[TEXT_COLUMN:]) if fits else (line, "")
            out += [".TP", "\\fB" + escape(name.strip()) + "\\fR"]
            if text:
                out.append(escape(text))
        elif in_table and indent == TEXT_COLUMN:
            flush()
            if out[-1].startswith("\\fB"):
                out.append(escape(line.strip()))
            elif out[-1] == ".RE":
                out += [".IP", escape(line.strip())]
            else:
                out += [".br", escape(line.strip())]
        else:
            verbatim.append(line)
    flush()
    return out


def main():
    tables_only = "--tables-only" in sys.argv[1:]
    print("\n".join(convert(sys.stdin.read().splitlines(), tables_only)))


if __name__ == "__main__":
    main()
