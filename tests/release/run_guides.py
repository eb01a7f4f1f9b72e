#!/usr/bin/python3
"""Runs the shell blocks of the guides exactly as written, the way a panel builder meets them.

Each guide's ```sh blocks run in order, each in its own `bash -e -o pipefail`, in the folder the
guide leaves its reader in (GUIDES): the download folder, where the release archive and the Debian
package lie side by side; the unpacked archive in it; or a throw-away copy of the checkout, with
the files the blocks name as the user's own given by --file. A markdown file of the README or
docs/ that this test does not know, and whose blocks no other test runs (RUN_ELSEWHERE), fails
the run while it has a block to run: a new guide cannot slip past.

panelhost comes from the package: unpacked with dpkg-deb into a throw-away root whose usr/bin
leads the PATH, or, with --installed, the one installed with apt (on a machine of its own).

Markers and quoted output are read as tests/release/guide_blocks.py says. Any command that fails,
or output a block quotes and its commands do not print, fails the run with the block and its
output.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

from guide_blocks import blocks, missing_output

# Each guide, and the folder its blocks run in.
GUIDES = [
    ("README.md", "download"),
    ("docs/install.md", "unpacked"),
    ("docs/panelhost.md", "unpacked"),
    ("docs/check.md", "unpacked"),
    ("docs/bench.md", "unpacked"),
    ("docs/custom-artwork.md", "checkout"),
    ("docs/contributing.md", "checkout"),
]
# Guides whose blocks another test runs: the example gauge's walk-through, from the source tree
# (examples.making-your-own-gauge).
RUN_ELSEWHERE = ["docs/making-a-gauge.md"]


def unknown_guides(source):
    """Markdown files with a block to run that neither this test nor another one runs."""
    known = {name for name, _ in GUIDES} | set(RUN_ELSEWHERE)
    found = []
    for path in ["README.md"] + sorted(glob.glob("docs/**/*.md", root_dir=source, recursive=True)):
        if path in known:
            continue
        with open(os.path.join(source, path)) as guide:
            if any(b.marker is None for b in blocks(guide.read())):
                found.append(path)
    return found


def run_blocks(name, found, folder, environment, installed):
    ran = 0
    for block in found:
        where = f"{name}:{block.line}"
        if block.marker and (block.marker[0] == "skip" or not installed):
            kind, why = block.marker
            print(f"{where}: not run here ({kind}{': ' + why if why else ''})")
            continue
        print(f"{where}: in {folder}\n" +
              "".join("  $ " + l + "\n" for l in block.text.splitlines()), flush=True)
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block.text], cwd=folder,
                              env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        print("".join("    " + l + "\n" for l in done.stdout.splitlines()[-12:]), end="")
        if done.returncode != 0:
            sys.exit(f"{where}: the block failed with exit code {done.returncode}:\n"
                     f"{done.stdout}")
        missing = missing_output(block, done.stdout)
        if missing:
            sys.exit(f"{where}: the block quotes output its commands did not print:\n" +
                     "".join(f"  {line}\n" for line in missing) + f"it printed:\n{done.stdout}")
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
                        help="a file the blocks run in the checkout name as the user's own")
    parser.add_argument("--same", action="append", default=[], metavar="FILE=REFERENCE",
                        help="after the blocks, FILE in the checkout copy must equal "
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

        unknown = unknown_guides(arguments.source)
        if unknown:
            sys.exit("guides with blocks that no test runs (add them to GUIDES or "
                     "RUN_ELSEWHERE in tests/release/run_guides.py): " + ", ".join(unknown))

        # What a panel builder has: the archive and the package in one folder, the archive
        # unpacked there.
        download = os.path.join(work, "download")
        os.makedirs(download)
        for file in (arguments.archive, arguments.package):
            shutil.copy(file, download)
        with tarfile.open(arguments.archive) as archive:
            top = archive.getnames()[0].split("/")[0]
            archive.extractall(download)

        checkout = os.path.join(work, "checkout")
        copy_checkout(arguments.source, checkout)
        for given in arguments.file:
            name, path = given.split("=", 1)
            shutil.copy(path, os.path.join(checkout, name))

        folders = {"download": download, "unpacked": os.path.join(download, top),
                   "checkout": checkout}
        ran = 0
        for name, place in GUIDES:
            with open(os.path.join(arguments.source, name)) as guide:
                ran += run_blocks(name, blocks(guide.read()), folders[place], environment,
                                  arguments.installed)
        for pair in arguments.same:
            file, reference = pair.split("=", 1)
            with open(os.path.join(checkout, file), "rb") as a, open(reference, "rb") as b:
                if a.read() != b.read():
                    sys.exit(f"after the guides' blocks, {file} differs from {reference}")
            print(f"{file}: the same bytes as {reference}")
        print(f"guides: {ran} blocks ran as written, every command succeeded")
    finally:
        if arguments.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
