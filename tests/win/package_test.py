#!/usr/bin/python3
"""The Windows release, tavo-VERSION-win64.zip, made by cpack from the build tree:
exactly tavo.exe, the README, the licence, the manual as HTML and the examples, and the packed
tavo.exe runs by itself under wine in an empty directory.

  wine-isolated.sh python3 package_test.py --build BUILD-WIN --source SOURCE --cpack CPACK \
      --version V --examples ROM27.bin,make/Makefile,...
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--examples", required=True, help="the shipped examples, comma-separated")
    args = parser.parse_args()
    failures = []
    work = tempfile.mkdtemp(prefix="tavo-win-package-")
    try:
        subprocess.run([args.cpack, "-G", "ZIP", "-B", work], cwd=args.build, check=True,
                       stdout=subprocess.DEVNULL)
        name = "tavo-%s-win64" % args.version
        path = os.path.join(work, name + ".zip")
        if not os.path.exists(path):
            sys.exit("package_test.py: cpack made no %s.zip" % name)
        with zipfile.ZipFile(path) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
            # The examples the source holds (what running them leaves beside them is not
            # shipped), less the labgrid one, which is a Linux test host's.
            examples = ["examples/" + e for e in args.examples.split(",")
                        if not e.startswith("labgrid/")]
            for example in examples:
                if not os.path.isfile(os.path.join(args.source, example)):
                    failures.append("the example %s is not in the source" % example)
            expected = sorted(name + "/" + n for n in
                              ["tavo.exe", "README.md", "LICENSE.txt", "tavo.html",
                               "tavo-result.schema.json", "tavo-ports.schema.json"] + examples)
            if names != expected:
                failures.append("the package holds %s, not %s" % (names, expected))
            with open(os.path.join(args.build, "tavo.exe"), "rb") as f:
                if z.read(name + "/tavo.exe") != f.read():
                    failures.append("tavo.exe in the package is not the one built")
            with open(os.path.join(args.source, "LICENSE"), "rb") as f:
                if name + "/LICENSE.txt" in names and z.read(name + "/LICENSE.txt") != f.read():
                    failures.append("LICENSE.txt in the package is not the source's LICENSE")
            if b"<title>TAVO(1)" not in z.read(name + "/tavo.html"):
                failures.append("tavo.html is not the manual")
            z.extract(name + "/tavo.exe", os.path.join(work, "unpacked"))
        alone = os.path.join(work, "unpacked", name)
        run = subprocess.run(["wine", os.path.join(alone, "tavo.exe"), "--version"], cwd=alone,
                             capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        if run.returncode != 0 or args.version.encode() not in run.stdout:
            failures.append("the packed tavo.exe --version: status %d, %r %r" %
                            (run.returncode, run.stdout, run.stderr))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("tavo-%s-win64.zip: as it should be" % args.version)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
