#!/usr/bin/python3
"""panelhost build, run in a throw-away folder on copies of gauge folders: the module it builds
is the CMake build's, byte for byte, and checked; a description it refuses, a missing cross
compiler and a missing folder are said, naming the field, the package or the file, with exit 2.
  build_command_test.py PANELHOST SOURCE_DIR GNU_MODULE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

faults = []


def fault(text):
    faults.append(text)
    print("FAULT: " + text)


def main():
    panelhost, source, modules = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="panelhost-build-test-") as work:
        def folder(gauge, edit=None):
            """A copy of the gauge's folder holding its description alone, maybe edited."""
            copy = os.path.join(work, f"{gauge}-{len(os.listdir(work))}")
            os.makedirs(copy)
            with open(os.path.join(source, gauge, "gauge.json")) as original:
                text = original.read()
            if edit:
                text = text.replace(*edit)
            with open(os.path.join(copy, "gauge.json"), "w") as description:
                description.write(text)
            return copy

        # A PATH holding every program of this one but the cross compiler.
        no_compiler = os.path.join(work, "no-compiler")
        os.makedirs(no_compiler)
        for name in ("i686-w64-mingw32-windres",):
            found = shutil.which(name)
            if found:
                os.symlink(found, os.path.join(no_compiler, name))

        # case: folder, -o, environment, exit, what standard output or error must hold, and the
        # module the output must equal
        cases = [
            ("dualtach", folder("dualtach"), "tach.gau", None, 0,
             ["panelhost build: reading", "drawing the dial", "compiling 6 sources",
              "keeps every rule"], os.path.join(modules, "dualtach.gau")),
            ("dualpres (a chain of needles, a stated mouse list)", folder("dualpres"), None, None,
             0, ["keeps every rule"], os.path.join(modules, "dualpres.gau")),
            ("a routine name with a space",
             folder("dualtach", ('"routine": "Eng1RpmValue"', '"routine": "Eng1 Rpm"')), None,
             None, 2, ["gauge.json: needles.left.routine: \"Eng1 Rpm\" is not a routine name"], None),
            ("no cross compiler", folder("dualtach"), "none.gau",
             {**os.environ, "PATH": no_compiler}, 2,
             ["i686-w64-mingw32-g++ is not installed", "apt-get install g++-mingw-w64-i686"],
             None),
            ("no such folder", os.path.join(work, "nowhere"), None, None, 2,
             [os.path.join(work, "nowhere", "gauge.json") + ":"], None),
        ]
        for what, gauge_folder, out, environment, code, said, equal in cases:
            command = [panelhost, "build", gauge_folder] + (["-o", out] if out else [])
            done = subprocess.run(command, cwd=work, env=environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            missing = [s for s in said if s not in done.stdout]
            if done.returncode != code or missing:
                fault(f"{what}: exit {done.returncode} (expected {code}), lacking {missing}:\n"
                      f"{done.stdout[-3000:]}")
                continue
            if equal:
                built = os.path.join(work, out or os.path.basename(equal))
                with open(built, "rb") as a, open(equal, "rb") as b:
                    if a.read() != b.read():
                        fault(f"{what}: {built} differs from the CMake build's {equal}")
            elif out and os.path.exists(os.path.join(work, out)):
                fault(f"{what}: a module was written though the build failed")
    if faults:
        print(f"{len(faults)} fault(s)")
        return 1
    print("panelhost build: every case as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
