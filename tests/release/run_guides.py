#!/usr/bin/python3
"""Runs the shell blocks of the guides exactly as written, the way a panel builder meets them.

docs/install.md: every ```sh block, in order, each in its own `bash -e -o pipefail`, in the
unpacked release archive (the guide's working folder), with the archive and the Debian package
beside that folder as they are shipped. The README: every ```sh block of its panel-builder
sections (PANEL_BUILDER_SECTIONS), in a throw-away copy of the checkout, with the files those
blocks name as the user's own given by --file.

panelhost comes from the package: unpacked with dpkg-deb into a throw-away root whose usr/bin
leads the PATH, or, with --installed, the one installed with apt (on a machine of its own).

A block is skipped only where an HTML comment right before it says so (a reader never sees it):
  <!-- guide-test: skip (why) -->   never run here (the why is printed)
  <!-- guide-test: installs -->     installs the package: run only with --installed
Any command that fails fails the run, with the block, its output and its exit code.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

PANEL_BUILDER_SECTIONS = ["### Custom artwork"]
MARK = re.compile(r"<!--\s*guide-test:\s*(skip|installs)\b(.*?)-->")


def blocks(markdown, sections=None):
    """(line number, marker, text) of each ```sh block, in `sections` (headings) if given."""
    found = []
    lines = markdown.splitlines()
    heading = None
    marker = None
    number = 0
    while number < len(lines):
        line = lines[number]
        if line.startswith("#"):
            heading = line.strip()
        match = MARK.search(line)
        if match:
            marker = match.group(1), match.group(2).strip().strip("()")
        elif line.startswith("```sh"):
            start = number + 1
            body = []
            number += 1
            while not lines[number].startswith("```"):
                body.append(lines[number])
                number += 1
            if sections is None or heading in sections:
                found.append((start, marker, "\n".join(body) + "\n"))
            marker = None
        elif line.strip():
            marker = None
        number += 1
    return found


def run_blocks(name, found, folder, environment, installed):
    ran = 0
    for line, marker, text in found:
        where = f"{name}:{line}"
        if marker and (marker[0] == "skip" or not installed):
            print(f"{where}: not run here ({marker[0]}{': ' + marker[1] if marker[1] else ''})")
            continue
        print(f"{where}: in {folder}\n" + "".join("  $ " + l + "\n" for l in text.splitlines()),
              flush=True)
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=folder,
                              env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        print("".join("    " + l + "\n" for l in done.stdout.splitlines()[-12:]), end="")
        if done.returncode != 0:
            sys.exit(f"{where}: the block failed with exit code {done.returncode}:\n"
                     f"{done.stdout}")
        ran += 1
    return ran


def copy_checkout(source, destination):
    """The tracked and untracked files of the checkout, without its builds."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, stdout=subprocess.PIPE).stdout
    for path in filter(None, listed.decode().split("\0")):
        origin = os.path.join(source, path)
        if os.path.isfile(origin):
            os.makedirs(os.path.dirname(os.path.join(destination, path)), exist_ok=True)
            shutil.copy2(origin, os.path.join(destination, path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the project's checkout")
    parser.add_argument("--archive", required=True, help="twin-engine-gauges-VERSION.tar.gz")
    parser.add_argument("--package", required=True, help="panelhost_VERSION_amd64.deb")
    parser.add_argument("--installed", action="store_true",
                        help="use the panelhost installed on this machine, and run the blocks "
                             "that install it")
    parser.add_argument("--file", action="append", default=[], metavar="NAME=PATH",
                        help="a file the README's blocks name as the user's own")
    parser.add_argument("--same", action="append", default=[], metavar="FILE=REFERENCE",
                        help="after the README's blocks, FILE in the checkout copy must equal "
                             "REFERENCE byte for byte")
    parser.add_argument("--keep", action="store_true", help="leave the throw-away folder")
    arguments = parser.parse_args()

    work = tempfile.mkdtemp(prefix="guides-")
    try:
        environment = dict(os.environ)
        if not arguments.installed:
            root = os.path.join(work, "root")
            subprocess.run(["dpkg-deb", "-x", arguments.package, root], check=True)
            environment["PATH"] = os.path.join(root, "usr/bin") + os.pathsep + environment["PATH"]
        program = shutil.which("panelhost", path=environment["PATH"])
        if not program:
            sys.exit("no panelhost on the PATH")
        print(f"panelhost: {program}")

        # What a panel builder has: the archive and the package in one folder, the archive
        # unpacked there.
        shipped = os.path.join(work, "download")
        os.makedirs(shipped)
        for file in (arguments.archive, arguments.package):
            shutil.copy(file, shipped)
        with tarfile.open(arguments.archive) as archive:
            top = archive.getnames()[0].split("/")[0]
            archive.extractall(shipped)
        with open(os.path.join(arguments.source, "docs/install.md")) as guide:
            ran = run_blocks("docs/install.md", blocks(guide.read()),
                             os.path.join(shipped, top), environment, arguments.installed)

        checkout = os.path.join(work, "checkout")
        copy_checkout(arguments.source, checkout)
        for given in arguments.file:
            name, path = given.split("=", 1)
            shutil.copy(path, os.path.join(checkout, name))
        with open(os.path.join(arguments.source, "README.md")) as readme:
            ran += run_blocks("README.md", blocks(readme.read(), PANEL_BUILDER_SECTIONS),
                              checkout, environment, arguments.installed)
        for pair in arguments.same:
            file, reference = pair.split("=", 1)
            with open(os.path.join(checkout, file), "rb") as a, open(reference, "rb") as b:
                if a.read() != b.read():
                    sys.exit(f"README.md: after its blocks, {file} differs from {reference}")
            print(f"{file}: the same bytes as {reference}")
        print(f"guides: {ran} blocks ran as written, every command succeeded")
    finally:
        if arguments.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
