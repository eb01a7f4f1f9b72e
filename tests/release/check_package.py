#!/usr/bin/python3
"""The Debian package of panelhost, as dpkg-deb shows it: what it holds, with owners and modes;
its dependencies against the libraries the program really links; its manual page; and the
program unpacked elsewhere finding its own gauge descriptions from any working folder. Also
that scripts/check-modules.sh, which package.sh runs before packing, refuses a module that
breaks rules and names them, and that scripts/custom-artwork.sh names artwork other than the
committed bitmaps.
  check_package.py PACKAGE.deb GOOD_MODULE.gau... --check-modules SCRIPT --custom-artwork SCRIPT
"""
import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile

EXPECTED = {
    # path: mode; every entry belongs to root/root
    "./usr/bin/panelhost": "-rwxr-xr-x",
    "./usr/share/panelhost/gauges/dualtach.json": "-rw-r--r--",
    "./usr/share/panelhost/gauges/dualpres.json": "-rw-r--r--",
    "./usr/share/panelhost/examples/runup.scenario": "-rw-r--r--",
    "./usr/share/doc/panelhost/install.md": "-rw-r--r--",
    "./usr/share/doc/panelhost/copyright": "-rw-r--r--",
    "./usr/share/doc/panelhost/changelog.gz": "-rw-r--r--",
    "./usr/share/man/man1/panelhost.1.gz": "-rw-r--r--",
}
COMMANDS = ["check", "info", "values", "render", "animate", "serve"]
faults = []


def fault(text):
    faults.append(text)
    print("FAULT: " + text)


def output(*command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                          **options).stdout


def check_contents(package):
    listing = output("dpkg-deb", "--contents", package).splitlines()
    files = {}
    # One time for every entry (the last commit's): nothing of the build's own times is left.
    times = set()
    for line in listing:
        mode, owner, _size, date, time, path = line.split(None, 5)
        times.add(date + " " + time)
        if owner != "root/root":
            fault(f"{path} belongs to {owner}, not root/root")
        if mode.startswith("d"):
            if mode != "drwxr-xr-x":
                fault(f"folder {path} has mode {mode}")
        else:
            files[path] = mode
    if len(times) != 1:
        fault(f"the entries carry different times: {sorted(times)}")
    if files != EXPECTED:
        fault(f"the package holds {sorted(files.items())}, not {sorted(EXPECTED.items())}")


def library_packages(program):
    """The Debian package of each shared library `program` names as NEEDED."""
    needed = re.findall(r"NEEDED\s+(\S+)", output("objdump", "-p", program))
    known = {}
    for line in output("/sbin/ldconfig", "-p").splitlines():
        match = re.match(r"\s+(\S+) \(libc6,x86-64.*\) => (\S+)", line)
        if match:
            known.setdefault(match.group(1), match.group(2))
    packages = {}
    for soname in needed:
        path = known.get(soname)
        owner = None
        for candidate in filter(None, [path, path and os.path.realpath(path)]):
            for form in (candidate, "/usr" + candidate, candidate.removeprefix("/usr")):
                found = subprocess.run(["dpkg", "-S", form], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
                if found.returncode == 0:
                    owner = found.stdout.split(":")[0]
                    break
            if owner:
                break
        if not owner:
            fault(f"no package owns {soname} ({path})")
        packages[soname] = owner
    return packages


def check_dependencies(package, root):
    depends = output("dpkg-deb", "--field", package, "Depends").strip()
    named = {re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")}
    linked = library_packages(os.path.join(root, "usr/bin/panelhost"))
    # The typeface is a file the program opens by name; every other dependency is a library
    # it links, and every library it links is one.
    wanted = set(linked.values()) | {"fonts-b612"}
    if named != wanted:
        fault(f"Depends names {sorted(named)}; the program links {linked} and opens fonts-b612")
    if any(name.endswith("-dev") for name in named):
        fault(f"Depends names a development package: {depends}")
    if any(not re.search(r"\(>= [^)]+\)", d) for d in depends.split(",")
           if "fonts-b612" not in d):
        fault(f"a library dependency without the version its symbols need: {depends}")
    print(f"Depends: {depends}")


def check_manual(root):
    path = os.path.join(root, "usr/share/man/man1/panelhost.1.gz")
    with open(path, "rb") as packed:
        header = packed.read(8)
    if header[4:8] != b"\0\0\0\0":
        fault("the manual page's gzip header holds a time stamp")
    text = gzip.open(path, "rt").read()
    for needed in ([r'^\.TH PANELHOST "?1"?', r"^\.SH SYNOPSIS", r"^\.SH FILES",
                    r"/usr/share/panelhost/gauges", r"/usr/share/panelhost/examples/runup"] +
                   [rf"^\.SS {command}$" for command in COMMANDS]):
        if not re.search(needed, text, re.MULTILINE):
            fault(f"the manual page lacks {needed}")
    for leak in ("build/", "/work/", os.getcwd()):
        if leak in text:
            fault(f"the manual page names a build folder ({leak})")
    # The help's example lines (animate's scenario) keep lines of their own: each stands in a
    # no-fill block, in the subcommand list and in the command's own section.
    program = os.path.join(root, "usr/bin/panelhost")
    described = output(program, "animate", "--help").split("\nUsage:")[0]
    example = [l.strip() for l in described.splitlines() if re.match(r"^\s+(#|\d)", l)]
    unfilled = []
    filling = True
    for line in text.splitlines():
        if line.startswith((".nf", ".fi")):
            filling = line.startswith(".fi")
        elif not filling:
            unfilled.append(line.replace("\\-", "-").strip())
    for line in example or ["(animate's help has no example)"]:
        if unfilled.count(line) < 2:
            fault(f"the manual page runs the example line '{line}' into a paragraph")


def check_unpacked_program(root, modules):
    program = os.path.join(root, "usr/bin/panelhost")
    own = os.path.join(root, "usr/share/panelhost/gauges")
    for module in modules:
        info = subprocess.run([program, "info", module], cwd="/", stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        name = os.path.basename(module).removesuffix(".gau")
        if info.returncode != 0 or f"description {own}/{name}.json:" not in info.stdout:
            fault(f"the unpacked program, run from /, did not take {name}'s description from "
                  f"{own}:\n{info.stdout[-2000:]}")
    values = subprocess.run([program, "values", modules[0], "--show", "Eng1Tachometer=2400rpm",
                             "--var", "Eng1RpmScaler=9600"], cwd="/", stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if values.returncode != 0 or "Eng1Tachometer" not in values.stdout:
        fault(f"the unpacked program's values does not know the symbols:\n{values.stdout}")
    checked = subprocess.run([program, "check", *modules], cwd="/", stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    if checked.returncode != 0:
        fault(f"the unpacked program's check fails the built modules:\n{checked.stdout[-3000:]}")


def check_module_gate(script, program, modules, work):
    """A module whose dial has a block of pure black where the face should be: refused, with
    its failing rules; the built modules pass."""
    with open(modules[0], "rb") as original:
        data = bytearray(original.read())
    header = bytes([40, 0, 0, 0, 0x2E, 1, 0, 0, 0x2E, 1, 0, 0])  # 302 x 302 dial bitmap
    at = data.find(header)
    if at < 0:
        fault("no 302 x 302 dial bitmap in " + modules[0])
        return
    middle = at + 40 + 256 * 4 + 302 * 150
    data[middle:middle + 2000] = bytes(2000)
    broken = os.path.join(work, "black-face.gau")
    with open(broken, "wb") as out:
        out.write(data)
    cases = [([broken, *modules[1:]], 1, [broken + ": ", "FAIL  line-up     scale marks",
                                          "FAIL  house style face", "FAILED:"]),
             (modules, 0, [])]
    for files, code, fragments in cases:
        done = subprocess.run([script, program, *files], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if done.returncode != code or any(f not in done.stdout for f in fragments):
            fault(f"check-modules.sh {files}: exit {done.returncode}, expected {code} with "
                  f"{fragments}:\n{done.stdout}")
        if code == 1 and any(m in done.stdout for m in modules[1:]):
            fault(f"check-modules.sh names a module that keeps every rule:\n{done.stdout}")


def check_custom_artwork(script, work):
    """custom-artwork.sh, whose lines package.sh prints as notes, over a build cache as CMake
    writes it: silent for the committed bitmaps, naming each setting that names another file."""
    checkout = os.path.join(work, "checkout")
    os.makedirs(os.path.join(checkout, "build"))
    committed = {"DUALTACH_DIAL_BITMAP": "dualtach/dial.bmp",
                 "DUALPRES_DIAL_BITMAP": "dualpres/dial.bmp",
                 "GAUGE_NEEDLE_BITMAP": "frame/needle.bmp"}
    own = os.path.join(work, "my-dial.bmp")
    cases = [({}, ""),
             ({"DUALTACH_DIAL_BITMAP": own}, f"DUALTACH_DIAL_BITMAP={own}\n"),
             ({"DUALPRES_DIAL_BITMAP": own, "GAUGE_NEEDLE_BITMAP": own},
              f"DUALPRES_DIAL_BITMAP={own}\nGAUGE_NEEDLE_BITMAP={own}\n")]
    for changed, expected in cases:
        with open(os.path.join(checkout, "build/CMakeCache.txt"), "w") as cache:
            cache.write("CMAKE_BUILD_TYPE:STRING=MinSizeRel\n")
            for setting, file in committed.items():
                cache.write(f"//Bitmap\n{setting}:FILEPATH="
                            f"{changed.get(setting, os.path.join(checkout, file))}\n")
        printed = output(script, checkout)
        if printed != expected:
            fault(f"custom-artwork.sh with {changed} printed {printed!r}, not {expected!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("package")
    parser.add_argument("modules", nargs="+")
    parser.add_argument("--check-modules", required=True)
    parser.add_argument("--custom-artwork", required=True)
    arguments = parser.parse_args()
    modules = [os.path.abspath(m) for m in arguments.modules]
    with tempfile.TemporaryDirectory(prefix="panelhost-package-") as work:
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", arguments.package, root], check=True)
        check_contents(arguments.package)
        check_dependencies(arguments.package, root)
        check_manual(root)
        check_unpacked_program(root, modules)
        check_module_gate(arguments.check_modules, os.path.join(root, "usr/bin/panelhost"),
                          modules, work)
        check_custom_artwork(arguments.custom_artwork, work)
    if faults:
        sys.exit(f"{len(faults)} fault(s) in {arguments.package}")
    print(f"{arguments.package}: contents, dependencies, manual page, data lookup and the "
          "module gate and the artwork note as they should be")


if __name__ == "__main__":
    main()
