#!/usr/bin/python3
"""Plants realistic faults in a copy of the tree, one at a time, and says
which test catches each.

usage: tools/plant_faults.py [--only ID,...] [--list] [--keep]

The faults are in tools/faults.py: each names a file, a piece of its text
that must occur there exactly once (else the fault is "not applied": the
code has moved, and the fault must be rewritten for it), what replaces it,
and the suite that should notice. The tool copies the tracked files of the
tree as they are into a scratch directory, builds it once (the test
preset), then for each fault: plants it, rebuilds, runs its suite with a
timeout, and puts the file back. It prints a row per fault, caught (by
which test) or survived, and a total; its exit status is 0 when every
fault was caught.

Suites: "ctest REGEX" runs the ctest tests that match; "cluster A|B"
runs python/tests/test_cluster.py's tests whose names hold A or B
(unittest -k), and "endings A|B" those of
python/tests/test_cluster_endings.py, with Debian's Python and the
package as the test build holds it.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from faults import FAULTS  # noqa: E402

# The width of the column of areas, the longest's.
AREA = max(len(f.area) for f in FAULTS)

BUILD_TIMEOUT = 900
SUITE_TIMEOUT = 900


def copy_tree(scratch):
    """The tracked files as they are now, changes included."""
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                           stdout=subprocess.PIPE).stdout.split(b"\0")
    for name in files:
        if not name:
            continue
        name = name.decode()
        source = os.path.join(ROOT, name)
        if not os.path.lexists(source):
            continue
        target = os.path.join(scratch, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def build(scratch, log):
    for command in (["cmake", "--preset", "test"],
                    ["cmake", "--build", "--preset", "test"]):
        run = subprocess.run(command, cwd=scratch, stdout=log,
                             stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT)
        if run.returncode != 0:
            return False
    return True


def run_suite(scratch, suite):
    """Runs the suite; returns (caught, what caught it)."""
    kind, _, pattern = suite.partition(" ")
    if kind == "ctest":
        command = ["ctest", "--test-dir", "build/test", "--output-on-failure",
                   "-R", pattern]
    elif kind in ("cluster", "endings"):
        command = ["/usr/bin/python3", "-m", "unittest", "discover", "-s",
                   "python/tests", "-p", "test_cluster.py" if kind == "cluster"
                   else "test_cluster_endings.py"]
        for name in pattern.split("|"):
            command += ["-k", name]
    else:
        raise SystemExit(f"unknown suite: {suite}")
    env = dict(os.environ, STRIDECIPHER=os.path.join(
        scratch, "build", "test", "stridecipher"),
               PYTHONPATH=os.path.join(scratch, "build", "test", "python"))
    try:
        run = subprocess.run(command, cwd=scratch, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=SUITE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return True, f"the suite's timeout ({SUITE_TIMEOUT} s)"
    out = run.stdout.decode(errors="replace")
    # unittest ends with 5 where no test ran, from Python 3.12 on, and with
    # 0 before: either way its -k names no test, which catches nothing.
    if kind != "ctest" and re.search(r"^Ran 0 tests", out, re.M):
        return False, "its suite ran no test"
    if run.returncode == 0:
        return False, ""
    if kind == "ctest":
        failed = re.findall(r"^\s*\d+ - (\S+) \(", out, re.M)
        return True, ", ".join(failed) or "ctest"
    failed = re.findall(r"^(?:FAIL|ERROR): (\w+)", out, re.M)
    return True, ", ".join(sorted(set(failed))) or "unittest"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", help="the faults to plant, by id")
    parser.add_argument("--list", action="store_true",
                        help="list the faults and exit")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch directory")
    parser.add_argument("--check", action="store_true",
                        help="only say whether each fault's pattern occurs "
                        "exactly once in the tree as it is")
    args = parser.parse_args()
    faults = FAULTS
    if args.only:
        wanted = set(args.only.split(","))
        faults = [f for f in FAULTS if f.id in wanted]
    if args.list:
        for f in faults:
            print(f"{f.id:6} {f.area:{AREA}} {f.what}")
        return 0
    if args.check:
        stale = 0
        for f in faults:
            with open(os.path.join(ROOT, f.file)) as source:
                count = source.read().count(f.find)
            if count != 1:
                stale += 1
                print(f"{f.id}: its pattern occurs {count} times in {f.file}")
        return 1 if stale else 0

    scratch = tempfile.mkdtemp(prefix="plant_faults.")
    log_path = os.path.join(scratch, "build.log")
    print(f"scratch: {scratch}", flush=True)
    try:
        copy_tree(scratch)
        with open(log_path, "w") as log:
            if not build(scratch, log):
                print(f"the tree does not build as it is; see {log_path}")
                return 2
        rows = []
        for f in faults:
            started = time.monotonic()
            path = os.path.join(scratch, f.file)
            with open(path) as source:
                original = source.read()
            count = original.count(f.find)
            if count != 1:
                result = f"not applied (found {count} times)"
            else:
                with open(path, "w") as planted:
                    planted.write(original.replace(f.find, f.replace))
                try:
                    with open(log_path, "w") as log:
                        built = build(scratch, log)
                    if not built:
                        result = "did not build"
                    else:
                        caught, by = run_suite(scratch, f.suite)
                        result = f"caught by {by}" if caught else \
                            f"SURVIVED ({by})" if by else "SURVIVED"
                finally:
                    with open(path, "w") as restored:
                        restored.write(original)
            rows.append((f, result))
            print(f"{f.id:6} {f.area:{AREA}} {result}  "
                  f"({time.monotonic() - started:.0f} s): {f.what}", flush=True)
        caught = sum(1 for _, r in rows if r.startswith("caught"))
        print(f"\n{caught} of {len(rows)} faults caught")
        return 0 if caught == len(rows) else 1
    finally:
        if args.keep:
            print(f"kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
