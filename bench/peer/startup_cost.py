#!/usr/bin/python3
"""What a cuehost process costs before its streams: CPU ms per whole process.

Runs, round-robin, cuehost scripts that render 20 s of audio with
  empty     no object at all
  list      one cuedex~
  player    one cuedex~ and one cueplay~ that plays nothing
  play      the same, the player playing one cue of a 16-bit stereo file
and prints the median user + system time of each (wait4: every thread of
the process), and each one's difference to the one before it. A player's
first instance fills the sinc's tables and its memory; a process with many
streams pays this once, so at 64 streams for 20 s every millisecond here
is about 0.8 µs per stream per second in peer_bench.py's figures.

    bench/peer/startup_cost.py [--build build-release] [--rounds 15]

It is a benchmark, not a test: ctest does not run it.
"""

import argparse
import array
import os
import statistics
import subprocess
import sys
import tempfile
import wave

RATE = 44100


def write_file(path, seconds):
    """A 16-bit stereo WAVE of a triangle wave (any sound will do)."""
    frames = int(seconds * RATE)
    period = 200
    tri = [(4 * 12000 * abs((i % period) / period - 0.5)) - 12000 for i in range(period)]
    out = array.array("h")
    for i in range(frames):
        v = int(tri[i % period])
        out.append(v)
        out.append(-v)
    if sys.byteorder != "little":
        out.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(out.tobytes())


SCRIPTS = {
    "empty": ["render 20", "quit"],
    "list": ["new cuedex~ L0", "render 20", "quit"],
    "player": ["new cuedex~ L0", "new cueplay~ L0", "render 20", "quit"],
    "play": ["new cuedex~ L0", "L0 preload 2 s.wav 0 0 0 1", "new cueplay~ L0", "sync", "@2 2", "render 20", "quit"],
}


def cpu_ms(argv, cwd):
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read().decode(errors="replace")
    _, status, ru = os.wait4(proc.pid, 0)
    if status != 0 or any(l.startswith("error") for l in out.splitlines()):
        sys.exit("startup_cost: %s failed:\n%s" % (" ".join(argv), out))
    return (ru.ru_utime + ru.ru_stime) * 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=None, help="the build folder (default build-release, else build)")
    ap.add_argument("--rounds", type=int, default=15)
    a = ap.parse_args()
    build = a.build or next((b for b in ("build-release", "build") if os.path.isdir(b)), "build")
    cuehost = os.path.join(os.path.abspath(build), "bin", "cuehost")
    if not os.access(cuehost, os.X_OK):
        sys.exit("startup_cost: no %s: build it first" % cuehost)
    with tempfile.TemporaryDirectory(prefix="startup_cost.") as folder:
        write_file(os.path.join(folder, "s.wav"), 21)
        for key, lines in SCRIPTS.items():
            with open(os.path.join(folder, key + ".cuehost"), "w") as f:
                f.write("\n".join(lines) + "\n")
        keys = list(SCRIPTS)
        got = {k: [] for k in keys}
        for r in range(a.rounds):
            for i in range(len(keys)):
                k = keys[(r + i) % len(keys)]
                got[k].append(cpu_ms([cuehost, "--strict", "--block", "64", "-p", folder, k + ".cuehost"], folder))
    print("startup_cost: %d rounds, build %s; CPU ms per process (user + system), median and quartiles" %
          (a.rounds, build))
    before = None
    for k in keys:
        v = sorted(got[k])
        med = statistics.median(v)
        extra = "" if before is None else "   %+6.1f on the line above" % (med - before)
        print("  %-7s %6.1f  (%5.1f to %5.1f)%s" % (k, med, v[len(v) // 4], v[(3 * len(v)) // 4], extra))
        before = med


if __name__ == "__main__":
    main()
