#!/usr/bin/env python3
"""Runs a cuehost script under cuehost_sweep once for each allocation number
N, failing allocation N, and checks every run: it must end normally (status
0, no abort, no sanitizer report), reach the script's last line, give every
block back (no "error: host: " line), and print either exactly what the
fault-free run printed or at least one "error: " line saying what failed.
A run whose failure comes before the script's first line may instead end
with status 1 and that one error line ("out of memory", "cannot start the
host's threads"), and one whose script cannot be read on for want of memory
with status 2 and that error line.

A run that does not hold is reported with its number, what went wrong and
the innermost frame of this source tree that made the failed allocation.
Every run counts by default. Runs whose allocation was made in one of the
files given by --outside (comma-separated) are counted apart ("outside") and
do not fail the sweep, a way to look at the rest of the host alone.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

END_LINE = "sweep: end"
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer")


def run(args, n, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ)
    env.pop("CUEHOST_FAIL_ALLOC", None)
    if n > 0:
        env["CUEHOST_FAIL_ALLOC"] = str(n)
    else:
        env["CUEHOST_COUNT_ALLOC"] = "1"
    try:
        p = subprocess.run([args.cuehost, "--plugins", args.plugins, "-p", args.fixtures, args.script],
                           cwd=work, env=env, capture_output=True, text=True, errors="replace", timeout=120)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return "timeout", out, err


def site(args, stderr):
    """The innermost frame of this tree that made the failed allocation, as
    'file:line (function)', or '' when the failure was not reached."""
    frames = re.findall(r"^alloc-fault: frame (\S+) (0x[0-9a-f]+)$", stderr, re.M)
    source = os.path.realpath(args.source) + os.sep
    for module, offset in frames:
        out = subprocess.run(["addr2line", "-C", "-f", "-i", "-e", module, offset],
                             capture_output=True, text=True).stdout.splitlines()
        for fn, where in zip(out[0::2], out[1::2]):
            path = where.split(":")[0]
            if path.startswith(source) and not path.endswith("alloc_fault.cpp"):
                return os.path.relpath(where.split(" ")[0], source), fn
    return ("?", "?") if frames else ("", "")


START_FAILURES = ("error: cuehost: out of memory", "error: cuehost: cannot start the host's threads")


def settle_order(text):
    """The text with the lines of each "-- any order" stretch sorted, as the
    script tests compare them: reads that run together may end in any order."""
    out, stretch, inside = [], [], False
    for line in text.splitlines():
        if inside and line == "--":
            out += sorted(stretch) + [line]
            stretch, inside = [], False
        elif inside:
            stretch.append(line)
        else:
            out.append(line)
            inside = line == "-- any order"
    return "\n".join(out + sorted(stretch))


def judge(args, n, expected, result):
    rc, out, err = result
    lines = out.splitlines()
    # Out of memory before the script's first line, the host can only say so
    # and end: one error line, status 1.
    if rc == 1 and len(lines) == 1 and lines[0].startswith(START_FAILURES) and not SANITIZER.search(err):
        return []
    # A script whose next line cannot be read for want of memory ends there,
    # says so, and exits with status 2.
    if rc == 2 and lines and lines[-1] == "error: cuehost: cannot read the script: out of memory" \
            and not SANITIZER.search(err) and not any(l.startswith("error: host: ") for l in lines):
        return []
    faults = []
    if rc == "timeout":
        faults.append("did not end")
    elif rc != 0:
        faults.append("exit status %s" % rc)
    if "terminate called" in err:
        faults.append("aborted: " + next(l for l in err.splitlines() if "terminate called" in l))
    if SANITIZER.search(err):
        faults.append("sanitizer: " + SANITIZER.search(err).group(0))
    # The end marker is a command too: when its own line is what had no
    # memory, an out-of-memory line stands last in its place.
    if END_LINE not in lines and not any("out of memory" in l for l in lines[-2:] if l.startswith("error: ")):
        faults.append("did not reach the script's end")
    if any(l.startswith("error: host: ") for l in lines):
        faults.append("host fault: " + next(l for l in lines if l.startswith("error: host: ")))
    if settle_order(out) != settle_order(expected) and not any(l.startswith("error: ") for l in lines):
        faults.append("output changed with no error line")
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cuehost", required=True)
    ap.add_argument("--plugins", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--sample", type=int, default=0, help="run this many numbers spread over the range (0: all)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--outside", default="none",
                    help="comma-separated files whose failures are counted apart, or 'none'")
    args = ap.parse_args()
    for key in ("cuehost", "plugins", "fixtures", "script", "source", "work"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    outside = [] if args.outside == "none" else [f for f in args.outside.split(",") if f]

    started = time.monotonic()
    rc, expected, err = run(args, 0, os.path.join(args.work, "clean"))
    m = re.search(r"^alloc-count: (\d+)$", err, re.M)
    if rc != 0 or END_LINE not in expected.splitlines() or m is None:
        print("the fault-free run failed (status %s):\n%s%s" % (rc, expected, err))
        return 1
    total = int(m.group(1))
    if args.sample and args.sample < total:
        # The first allocations are the start-up's, each a different site;
        # the rest are spread evenly.
        head = list(range(1, min(20, total) + 1))
        rest = args.sample - len(head)
        numbers = sorted(set(head + [1 + (i * (total - 1)) // max(rest - 1, 1) for i in range(max(rest, 0))]))
    else:
        numbers = list(range(1, total + 1))
    print("alloc sweep: %d allocations in the fault-free run; running %d of them" % (total, len(numbers)))

    failed, apart = [], {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run, args, n, os.path.join(args.work, "n%d" % n)): n for n in numbers}
        for f in concurrent.futures.as_completed(futures):
            n = futures[f]
            result = f.result()
            shutil.rmtree(os.path.join(args.work, "n%d" % n), ignore_errors=True)
            faults = judge(args, n, expected, result)
            if not faults:
                continue
            where, fn = site(args, result[2])
            if where and any(where.startswith(o + ":") for o in outside):
                apart.setdefault(where.split(":")[0], []).append(n)
                continue
            failed.append((n, faults, where, fn, result))

    seconds = time.monotonic() - started
    for path, ns in sorted(apart.items()):
        print("outside: %d runs fail in %s (allocations %s)" % (len(ns), path, " ".join(map(str, sorted(ns)))))
    for n, faults, where, fn, result in sorted(failed, key=lambda t: t[0]):
        print("FAIL allocation %d: %s; allocated at %s (%s)" % (n, "; ".join(faults), where or "-", fn or "-"))
        tail = [l for l in result[2].splitlines() if not l.startswith("alloc-fault: frame")][-5:]
        for l in tail:
            print("    " + l)
    print("alloc sweep: %d runs, %d held, %d outside, %d failed, %.1f s" %
          (len(numbers), len(numbers) - len(failed) - sum(map(len, apart.values())),
           sum(map(len, apart.values())), len(failed), seconds))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
