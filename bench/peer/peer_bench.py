#!/usr/bin/python3
"""The players beside their peers: CPU time per stream per second of audio.

Runs N streams of the same sound files (16-bit stereo WAVE at 44.1 kHz,
written by this program into a temporary folder and read once so that they
sit in the page cache) through

  readsf~       Pure Data's own readsf~ (pd -nogui -nosound -batch)
  DiskIn        SuperCollider's scsynth in non-realtime mode (-N)
  cueplay~/16   cueplay~ players on lists of 16 cues, in cuehost (offline
                "render") and in stock Pure Data (the externals of the build)
  cueplay~/N    the same players on one list of N cues
  VDiskIn       scsynth at rate 0.9, beside cueplay~ on cues preloaded with
                the factor 0.9 (lists of 16)

Each run is a whole process; its CPU time is the user plus system time that
wait4 gives for it (every thread of it). The figure is that time over the
number of streams and the seconds of audio, in microseconds. The variants run
round-robin, several rounds (each round starting one variant further on), so
that whatever else the machine does falls on all of them alike; every figure
is the median over the rounds, and every ratio the median of the ratios
within each round. Each process also runs once per round with no stream at
all, so that what a host costs before any stream (start-up, the empty
engine) can be told apart ("less the empty host" table). Before each run
the program touches and frees 1 GiB of memory (--touch), so that no run pays
for pages a virtual machine's balloon has taken back in the meantime.

Every run's output is checked: at speed 1 it must be the sum of the streams'
files, sample for sample (allowing for a start up to a few blocks late); at
0.9 every second of it must carry sound of the expected level. A variant
that breaks cannot look cheap: its figure is shown as "FAIL" and the program
exits with status 1.

The SynthDefs are compiled at start by sclang (headless, offscreen), into
the temporary folder; the score for scsynth is written here as binary OSC.

    bench/peer/peer_bench.py                       # N = 64 256 512 1024, 20 s, 3 rounds
    bench/peer/peer_bench.py --quick               # N = 64 256, 5 s, 3 rounds
    bench/peer/peer_bench.py --streams 512 --rounds 5 --seconds 10
    bench/peer/peer_bench.py --variants ch16,chN --keep   # keep the folder (scripts, patches)

It is a benchmark, not a test: ctest does not run it.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 44100
BLOCK = 64
CHANNELS = 2

# The goals, printed beside the figures.
GOAL_ONE_LIST = 1.1      # one list of 1024 cues against lists of 16
GOAL_DISKIN = 0.6        # per stream at speed 1, N = 64..1024
GOAL_READSF = 0.5
GOAL_VDISKIN = 1.0       # at speed 0.9

SLOW = 0.9

# Variant key -> (host, label). Order is the round-robin order.
VARIANTS = [
    ("readsf", "readsf~"),
    ("diskin", "DiskIn"),
    ("ch16", "cueplay~/16 cuehost"),
    ("pd16", "cueplay~/16 Pd"),
    ("chN", "cueplay~/N cuehost"),
    ("pdN", "cueplay~/N Pd"),
    ("vdiskin", "VDiskIn 0.9"),
    ("ch16s", "cueplay~/16 0.9 cuehost"),
    ("pd16s", "cueplay~/16 0.9 Pd"),
    ("chN0", "cuehost, no stream"),
    ("pd0", "Pd, no stream"),
    ("sc0", "scsynth, no stream"),
]
EMPTY = {"chN0": "ch", "pd0": "pd", "sc0": "sc"}
HOST_OF = {"readsf": "pd", "diskin": "sc", "ch16": "ch", "pd16": "pd", "chN": "ch",
           "pdN": "pd", "vdiskin": "sc", "ch16s": "ch", "pd16s": "pd"}
SPEED_OF = {"vdiskin": SLOW, "ch16s": SLOW, "pd16s": SLOW}


def die(msg):
    print("peer_bench: " + msg, file=sys.stderr)
    sys.exit(2)


# ---------------------------------------------------------------- sounds

def make_files(folder, count, seconds):
    """count stereo 16-bit files of `seconds`: two sines per channel at
    frequencies of their own, under a slow swell, so that the sum of many
    streams is not periodic and a late or stale block shows."""
    frames = int(seconds * RATE)
    t = np.arange(frames) / RATE
    names, data = [], []
    for f in range(count):
        fl = 110.0 * (1.0 + 0.173 * f)
        fr = 97.0 * (1.0 + 0.219 * f)
        swell = 0.6 + 0.4 * np.sin(2 * np.pi * (0.23 + 0.031 * f) * t + f)
        left = swell * (0.3 * np.sin(2 * np.pi * fl * t + f) + 0.15 * np.sin(2 * np.pi * 3.01 * fl * t))
        right = swell * (0.3 * np.sin(2 * np.pi * fr * t + 2 * f) + 0.15 * np.sin(2 * np.pi * 2.03 * fr * t))
        pcm = np.round(np.stack([left, right], axis=1) * 32767).astype("<i2")
        name = "f%02d.wav" % f
        with wave.open(os.path.join(folder, name), "wb") as w:
            w.setnchannels(CHANNELS)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        names.append(name)
        data.append(pcm.astype(np.float64) / 32768.0)
    return names, data


def warm(folder, names):
    for n in names:
        with open(os.path.join(folder, n), "rb") as f:
            while f.read(1 << 20):
                pass


def read_wav(path):
    """(frames, channels) float64 of a PCM 16 or float 32 WAVE file."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError("not a WAVE file")
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        chunk = raw[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, ch, _, _, _, bits = struct.unpack("<HHIIHH", chunk[:16])
            if tag == 0xFFFE:
                tag = struct.unpack("<H", chunk[24:26])[0]
            fmt = (tag, ch, bits)
        elif cid == b"data":
            body = chunk
        pos += 8 + size + (size & 1)
    if fmt is None or body is None:
        raise ValueError("no fmt or data chunk")
    tag, ch, bits = fmt
    if tag == 3 and bits == 32:
        a = np.frombuffer(body[:len(body) // 4 * 4], dtype="<f4").astype(np.float64)
    elif tag == 1 and bits == 16:
        a = np.frombuffer(body[:len(body) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
    else:
        raise ValueError("format %d/%d bits" % (tag, bits))
    return a[:len(a) // ch * ch].reshape(-1, ch)


def expected_sum(data, n, frames):
    out = np.zeros((frames, CHANNELS))
    for f, x in enumerate(data):
        copies = len(range(f, n, len(data)))
        if copies:
            out += copies * x[:frames]
    return out


def check_output(path, expected, speed, seconds):
    """None when the output is what the streams make, else why not."""
    try:
        got = read_wav(path)
    except (OSError, ValueError) as e:
        return "output unreadable (%s)" % e
    frames = int(seconds * RATE)
    if got.shape[1] < CHANNELS:
        return "output has %d channels" % got.shape[1]
    got = got[:, :CHANNELS]
    if len(got) < frames - 4 * BLOCK:
        return "output has %d frames of %d" % (len(got), frames)
    peak = float(np.max(np.abs(got))) if len(got) else 0.0
    if peak < 1e-3:
        return "output is silent (peak %.2g)" % peak
    if speed == 1.0:
        # The start may lag by up to 32 blocks; past that, every sample.
        win = 4096
        ref = expected[:win]
        best, lag = None, 0
        for d in range(0, 32 * BLOCK + 1):
            seg = got[d:d + win]
            if len(seg) < win:
                break
            e = float(np.sum((seg - ref) ** 2))
            if best is None or e < best:
                best, lag = e, d
        usable = min(len(got) - lag, len(expected))
        diff = got[lag:lag + usable] - expected[:usable]
        rel = np.sqrt(np.mean(diff ** 2)) / max(np.sqrt(np.mean(expected[:usable] ** 2)), 1e-12)
        if rel > 1e-4:
            return "output differs from the streams' sum (relative error %.3g at lag %d)" % (rel, lag)
        return None
    # Another speed: each whole second carries sound of about the level
    # of the files' part that it plays.
    ref = np.sqrt(np.mean(expected[:int(frames * speed)] ** 2))
    for s in range(int(seconds)):
        seg = got[s * RATE:(s + 1) * RATE]
        level = np.sqrt(np.mean(seg ** 2))
        if not 0.5 * ref < level < 1.5 * ref:
            return "second %d of the output is at %.3g, expected about %.3g" % (s, level, ref)
    return None


# ---------------------------------------------------------------- cuehost

def cuehost_script(folder, tag, names, n, per_list, factor, seconds):
    """A script: the lists, their preloads, the players, then the render.
    per_list 0: one list of n cues; otherwise lists of per_list cues."""
    lines = []
    lists = 0 if n == 0 else (1 if per_list == 0 else (n + per_list - 1) // per_list)
    for j in range(lists):
        lines.append("new cuedex~ L%d" % j)
    for i in range(n):
        j, cue = (0, i + 2) if per_list == 0 else (i // per_list, i % per_list + 2)
        lines.append("L%d preload %d %s 0 0 0 %g" % (j, cue, names[i % len(names)], factor))
    for i in range(n):
        j = 0 if per_list == 0 else i // per_list
        lines.append("new cueplay~ L%d" % j)
    lines.append("sync")
    out = os.path.join(folder, tag + ".out.wav")
    lines.append("record %s" % out)
    for i in range(n):
        cue = i + 2 if per_list == 0 else i % per_list + 2
        lines.append("@%d %d" % (lists + 1 + i, cue))
    lines.append("render %g" % seconds)
    lines.append("record off")
    lines.append("quit")
    path = os.path.join(folder, tag + ".cuehost")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path, out


# ---------------------------------------------------------------- Pure Data

class Patch:
    def __init__(self):
        self.lines = ["#N canvas 0 0 800 600 10;"]
        self.count = 0

    def add(self, text):
        self.lines.append("#X %s;" % text)
        self.count += 1
        return self.count - 1

    def obj(self, text):
        return self.add("obj 10 10 " + text)

    def msg(self, text):
        return self.add("msg 10 10 " + text)

    def connect(self, a, outlet, b, inlet):
        self.lines.append("#X connect %d %d %d %d;" % (a, outlet, b, inlet))

    def write(self, path):
        with open(path, "w") as f:
            f.write("\n".join(self.lines) + "\n")


def pd_patch(folder, tag, names, n, kind, per_list, factor, seconds):
    """kind: "readsf", "cueplay" or "none". At load: DSP on and the
    preloads (or opens); 5 ms later the streams and the recording start;
    `seconds` later the recording is written and Pure Data quits."""
    p = Patch()
    frames = int(seconds * RATE)
    out = os.path.join(folder, tag + ".out.wav")
    lb = p.obj("loadbang")
    trig = p.obj("t b b")
    p.connect(lb, 0, trig, 0)
    start = p.obj("delay 5")
    p.connect(trig, 0, start, 0)
    setup = ["\\; pd dsp 1"]
    tl = p.obj("table outL %d" % frames)
    tr = p.obj("table outR %d" % frames)
    wl = p.obj("tabwrite~ outL")
    wr = p.obj("tabwrite~ outR")
    sends = []
    if kind == "readsf":
        for f in range(min(n, len(names))):
            setup.append("\\; rf%d open %s" % (f, names[f]))
            sends.append("\\; rf%d start" % f)
        recv = [p.obj("r rf%d" % f) for f in range(min(n, len(names)))]
        for i in range(n):
            o = p.obj("readsf~ 2")
            p.connect(recv[i % len(names)], 0, o, 0)
            p.connect(o, 0, wl, 0)
            p.connect(o, 1, wr, 0)
    elif kind == "cueplay":
        lists = 1 if per_list == 0 else (n + per_list - 1) // per_list
        for j in range(lists):
            p.obj("cuedex~ L%d" % j)
        for i in range(n):
            j, cue = (0, i + 2) if per_list == 0 else (i // per_list, i % per_list + 2)
            setup.append("\\; L%d preload %d %s 0 0 0 %g" % (j, cue, names[i % len(names)], factor))
            sends.append("\\; p%d %d" % (i, cue))
            r = p.obj("r p%d" % i)
            o = p.obj("cueplay~ L%d" % j)
            p.connect(r, 0, o, 0)
            p.connect(o, 0, wl, 0)
            p.connect(o, 1, wr, 0)
    m = p.msg(" ".join(setup))
    p.connect(trig, 1, m, 0)
    go = p.obj("t b b")
    p.connect(start, 0, go, 0)
    if sends:
        s = p.msg(" ".join(sends))
        p.connect(go, 1, s, 0)
    p.connect(go, 0, wl, 0)
    p.connect(go, 0, wr, 0)
    end = p.obj("delay %g" % (seconds * 1000.0 + 2))
    p.connect(start, 0, end, 0)
    fin = p.obj("t b b")
    p.connect(end, 0, fin, 0)
    wmsg = p.msg("write -wave -bytes 4 %s outL outR" % out)
    sf = p.obj("soundfiler")
    p.connect(fin, 1, wmsg, 0)
    p.connect(wmsg, 0, sf, 0)
    q = p.msg("\\; pd quit")
    p.connect(fin, 0, q, 0)
    del tl, tr
    path = os.path.join(folder, tag + ".pd")
    p.write(path)
    return path, out


# ---------------------------------------------------------------- scsynth

def osc_string(s):
    b = s.encode() + b"\0"
    return b + b"\0" * (-len(b) % 4)


def osc_message(address, *args):
    tags, body = ",", b""
    for a in args:
        if isinstance(a, bool):
            raise TypeError("bool")
        if isinstance(a, int):
            tags += "i"
            body += struct.pack(">i", a)
        elif isinstance(a, float):
            tags += "f"
            body += struct.pack(">f", a)
        elif isinstance(a, str):
            tags += "s"
            body += osc_string(a)
        elif isinstance(a, bytes):
            tags += "b"
            body += struct.pack(">i", len(a)) + a + b"\0" * (-len(a) % 4)
        else:
            raise TypeError(type(a))
    return osc_string(address) + osc_string(tags) + body


def osc_bundle(seconds, messages):
    tag = int(round(seconds * (1 << 32)))
    b = osc_string("#bundle") + struct.pack(">Q", tag)
    for m in messages:
        b += struct.pack(">i", len(m)) + m
    return b


SC_BUFFER_FRAMES = 32768  # what Buffer.cueSoundFile takes by default


def sc_score(folder, tag, names, n, rate, seconds):
    """The score: the SynthDef, per stream a buffer cued on its file
    (b_alloc, then b_read leaving the file open) and a synth reading it;
    a last bundle at `seconds` ends the render."""
    bundles = []
    defname = "pb_diskin" if rate == 1.0 else "pb_vdiskin"
    bundles.append(osc_bundle(0.0, [osc_message("/d_load", os.path.join(folder, defname + ".scsyndef"))]))
    for i in range(n):
        path = os.path.join(folder, names[i % len(names)])
        read = osc_message("/b_read", i, path, 0, SC_BUFFER_FRAMES, 0, 1)
        bundles.append(osc_bundle(0.0, [osc_message("/b_alloc", i, SC_BUFFER_FRAMES, CHANNELS, read)]))
    for i in range(n):
        args = ["buf", i] + (["rate", float(rate)] if rate != 1.0 else [])
        bundles.append(osc_bundle(0.0, [osc_message("/s_new", defname, 1000 + i, 1, 0, *args)]))
    bundles.append(osc_bundle(seconds, [osc_message("/c_set", 0, 0)]))
    path = os.path.join(folder, tag + ".osc")
    with open(path, "wb") as f:
        for b in bundles:
            f.write(struct.pack(">i", len(b)) + b)
    return path, os.path.join(folder, tag + ".out.wav")


def compile_synthdefs(folder, sclang):
    scd = os.path.join(folder, "defs.scd")
    with open(scd, "w") as f:
        f.write("""
SynthDef(\\pb_diskin, { |buf| Out.ar(0, DiskIn.ar(2, buf)) }).writeDefFile("%s");
SynthDef(\\pb_vdiskin, { |buf, rate = 1| Out.ar(0, VDiskIn.ar(2, buf, rate)) }).writeDefFile("%s");
0.exit;
""" % (folder, folder))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
               QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox", XDG_RUNTIME_DIR=folder)
    try:
        r = subprocess.run([sclang, scd], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except subprocess.TimeoutExpired:
        die("sclang did not finish compiling the SynthDefs")
    for d in ("pb_diskin", "pb_vdiskin"):
        if not os.path.exists(os.path.join(folder, d + ".scsyndef")):
            die("sclang wrote no %s.scsyndef:\n%s" % (d, r.stdout.decode(errors="replace")[-2000:]))


# ---------------------------------------------------------------- runs

def touch_memory(nbytes):
    """Writes one byte of every page of nbytes of fresh memory, then frees it.

    On a virtual machine whose balloon reports free pages, memory the guest
    has left free for a few seconds is handed back to the hypervisor, and the
    next process to touch it pays the hypervisor's faults as system time: a
    second or more for the few hundred MiB a run of 1024 streams holds,
    whichever variant it falls on (in a fixed order, always the one after a
    host that holds less). Touching the memory just before each run lets
    every process start from pages the machine already has, so that the
    figures are the programs' own. It is the harness's time, not the run's
    (some 0.06 s a GiB when the pages are there, 2.5 s when the hypervisor
    must give them again); on a machine without such a balloon it changes
    nothing. A machine that cannot spare the memory goes without."""
    if nbytes <= 0:
        return
    try:
        a = np.empty(nbytes, dtype=np.uint8)
        a[::4096] = 1
        del a
    except MemoryError:
        pass


def run_process(argv, cwd, timeout):
    """(cpu seconds, rusage, wall seconds, output) of one whole process."""
    t0 = time.monotonic()
    with open(os.path.join(cwd, "last.log"), "w+b") as log:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = t0 + timeout
        while True:
            pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, ru = os.wait4(proc.pid, 0)
                status = -1
                break
            time.sleep(0.01)
        proc.returncode = status
        wall = time.monotonic() - t0
        log.seek(0)
        output = log.read().decode(errors="replace")
    return status, ru, wall, output


class Bench:
    def __init__(self, args, folder, names, data):
        self.a = args
        self.folder = folder
        self.names = names
        self.data = data
        self.expected = {}

    def argv_for(self, key, n):
        a, folder, s = self.a, self.folder, self.a.seconds
        tag = "%s_%d" % (key, n)
        host = EMPTY.get(key) or HOST_OF[key]
        speed = SPEED_OF.get(key, 1.0)
        if key in EMPTY:
            n = 0
        if host == "ch":
            per_list = 0 if key == "chN" else 16
            path, out = cuehost_script(folder, tag, self.names, n, per_list, speed, s)
            argv = [a.cuehost, "--strict", "--block", str(BLOCK), "--rate", str(RATE), "-p", folder, path]
        elif host == "pd":
            kind = "none" if n == 0 else ("readsf" if key == "readsf" else "cueplay")
            per_list = 0 if key == "pdN" else 16
            path, out = pd_patch(folder, tag, self.names, n, kind, per_list, speed, s)
            argv = [a.pd, "-nogui", "-nosound", "-batch", "-noprefs", "-stderr",
                    "-path", a.externals, "-open", path]
        else:
            path, out = sc_score(folder, tag, self.names, n, speed, s)
            argv = [a.scsynth, "-N", path, "_", out, str(RATE), "WAV", "float",
                    "-o", str(CHANNELS), "-i", "0", "-z", str(BLOCK), "-D", "0",
                    "-b", str(n + 16), "-n", str(n + 64), "-m", str(8192 + 64 * n)]
        return argv, out, speed, n

    def run(self, key, n):
        argv, out, speed, streams = self.argv_for(key, n)
        touch_memory(self.a.touch_mib << 20)
        status, ru, wall, output = run_process(argv, self.folder, self.a.timeout)
        why = None
        if status != 0:
            why = "exit status %s" % status
        elif any(l.startswith("error") for l in output.splitlines()):
            why = "printed an error"
        elif streams > 0:
            if (streams, speed) not in self.expected:
                frames = int(self.a.seconds * RATE)
                self.expected[(streams, speed)] = expected_sum(self.data, streams, frames)
            why = check_output(out, self.expected[(streams, speed)], speed, self.a.seconds)
        if why and self.a.verbose:
            sys.stderr.write("--- %s N=%d: %s\n%s\n" % (key, n, why, output[-3000:]))
        if os.path.exists(out):
            os.remove(out)
        return {
            "cpu": ru.ru_utime + ru.ru_stime, "user": ru.ru_utime, "sys": ru.ru_stime,
            "vcsw": ru.ru_nvcsw, "ivcsw": ru.ru_nivcsw, "wall": wall,
            "fail": why,
        }


def median(xs):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    m = len(xs) // 2
    return xs[m] if len(xs) % 2 else 0.5 * (xs[m - 1] + xs[m])


def fmt(x, width=7, digits=0):
    if x is None:
        return "FAIL".rjust(width)
    if x != x:
        return "-".rjust(width)
    return ("%.*f" % (digits, x)).rjust(width)


def mark(ratio, goal):
    if ratio is None or ratio != ratio:
        return "      "
    return " ok   " if ratio <= goal else " over "


def main():
    ap = argparse.ArgumentParser(description="CPU per stream per second of audio: cueplay~ beside readsf~, DiskIn and VDiskIn.")
    ap.add_argument("--streams", default=None, help="comma-separated stream counts (default 64,256,512,1024)")
    ap.add_argument("--seconds", type=float, default=None, help="seconds of audio per run (default 20)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds over the variants (default 3)")
    ap.add_argument("--files", type=int, default=16, help="distinct sound files (default 16)")
    ap.add_argument("--quick", action="store_true", help="N = 64,256, 5 s per run")
    ap.add_argument("--variants", default=None, help="comma-separated keys to run: " + ",".join(k for k, _ in VARIANTS))
    ap.add_argument("--build", default=None, help="the Release build folder (default build-release, else build)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (scripts, patches, score)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds before a run counts as hung")
    ap.add_argument("--detail", action="store_true", help="also print user/system time and context switches per run")
    ap.add_argument("--verbose", action="store_true", help="print a failing run's output")
    ap.add_argument("--touch", type=int, default=1024, dest="touch_mib", metavar="MIB",
                    help="MiB of memory touched and freed before each run, so that no run pays for "
                         "pages a virtual machine's balloon took back (default 1024; 0: none)")
    a = ap.parse_args()

    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    if a.streams is None:
        a.streams = "64,256" if a.quick else "64,256,512,1024"
    if a.seconds is None:
        a.seconds = 5.0 if a.quick else 20.0
    try:
        counts = [int(x) for x in a.streams.split(",") if x]
    except ValueError:
        die("--streams takes whole numbers, e.g. 64,256")
    if not counts or min(counts) < 1 or max(counts) > 4096:
        die("stream counts from 1 to 4096")
    if a.seconds < 1 or a.seconds > 600:
        die("--seconds from 1 to 600")
    if a.touch_mib < 0 or a.touch_mib > 65536:
        die("--touch from 0 to 65536 MiB")
    if a.rounds < 1 or a.files < 1 or a.files > 99:
        die("--rounds at least 1, --files from 1 to 99")
    keys = [k for k, _ in VARIANTS]
    if a.variants:
        want = a.variants.split(",")
        bad = [k for k in want if k not in keys]
        if bad:
            die("unknown variant(s) %s; known: %s" % (",".join(bad), ",".join(keys)))
        keys = [k for k in keys if k in want]

    build = a.build
    if build is None:
        build = os.path.join(root, "build-release")
        if not os.path.isdir(build):
            build = os.path.join(root, "build")
    build = os.path.abspath(build)
    a.cuehost = os.path.join(build, "bin", "cuehost")
    a.externals = os.path.join(build, "pd")
    a.pd = shutil.which("pd")
    a.scsynth = shutil.which("scsynth")
    a.sclang = shutil.which("sclang")
    hosts = {EMPTY.get(k) or HOST_OF[k] for k in keys}
    if "ch" in hosts and not os.access(a.cuehost, os.X_OK):
        die("no %s: build it first (cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release)" % a.cuehost)
    if "pd" in hosts:
        if not a.pd:
            die("no pd: run scripts/setup.sh")
        if any(k in keys for k in ("pd16", "pdN", "pd16s")) and not os.path.exists(os.path.join(a.externals, "cueplay~.pd_linux")):
            die("no %s/cueplay~.pd_linux" % a.externals)
    if "sc" in hosts and not (a.scsynth and a.sclang):
        die("no scsynth or sclang: run scripts/setup.sh")
    build_type = "?"
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    if build_type != "Release":
        print("peer_bench: warning: %s is a %s build, not Release" % (build, build_type), file=sys.stderr)

    folder = tempfile.mkdtemp(prefix="peer_bench.")
    try:
        length = a.seconds + 2.0  # room for a late start; at 0.9 the files last longer than needed
        names, data = make_files(folder, a.files, length)
        warm(folder, names)
        if "sc" in hosts:
            compile_synthdefs(folder, a.sclang)
        bench = Bench(a, folder, names, data)
        results = {}  # (n, key) -> [run dicts by round]
        load_start = os.getloadavg()[0]
        print("peer_bench: %g s of audio per run, %d files of %d Hz 16-bit stereo WAVE in the page cache, "
              "%d-frame blocks, %d round(s), %d MiB touched before each run, build %s (%s)" % (
                  a.seconds, a.files, RATE, BLOCK, a.rounds, a.touch_mib, build, build_type))
        sys.stdout.flush()
        for n in counts:
            for r in range(a.rounds):
                order = keys[r % len(keys):] + keys[:r % len(keys)]
                for key in order:
                    res = bench.run(key, n)
                    results.setdefault((n, key), []).append(res)
                    sys.stderr.write("  N=%-5d round %d  %-26s %7.2f s cpu %6.1f s wall%s\n" % (
                        n, r + 1, dict(VARIANTS)[key], res["cpu"], res["wall"],
                        "  FAIL: " + res["fail"] if res["fail"] else ""))
        print("peer_bench: load average %.1f at the start, %.1f at the end (%d processors)" % (
            load_start, os.getloadavg()[0], os.cpu_count() or 0))
        report(a, counts, keys, results)
        failed = any(x["fail"] for runs in results.values() for x in runs)
    finally:
        if a.keep:
            print("peer_bench: kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(1 if failed else 0)


def report(a, counts, keys, results):
    s = a.seconds

    def per_stream(n, key, field="cpu", net=False):
        """The per-round figures in µs per stream per second (None: a run failed)."""
        runs = results.get((n, key))
        if not runs:
            return None
        if any(x["fail"] for x in runs):
            return "fail"
        empty = None
        if net:
            host = HOST_OF[key]
            ek = {"ch": "chN0", "pd": "pd0", "sc": "sc0"}[host]
            empty = results.get((n, ek))
            if not empty or any(x["fail"] for x in empty):
                return None
        out = []
        for i, x in enumerate(runs):
            v = x[field]
            if empty:
                v -= empty[i][field] if i < len(empty) else median([e[field] for e in empty])
            out.append(v / (n * s) * 1e6)
        return out

    def fig(n, key, net=False):
        v = per_stream(n, key, net=net)
        if v is None:
            return float("nan")
        if v == "fail":
            return None
        return median(v)

    def ratio(n, key, ref, net=False):
        x, y = per_stream(n, key, net=net), per_stream(n, ref, net=net)
        if x is None or y is None:
            return float("nan")
        if x == "fail" or y == "fail":
            return None
        return median([p / q for p, q in zip(x, y) if q > 0])

    def table_one(net):
        print()
        if net:
            print("Speed 1, less the empty host (the same process with no stream), in µs per stream per second:")
        else:
            print("Speed 1: CPU (user + system, whole process) in µs per stream per second of audio, medians:")
        print("%6s %8s %8s | %-17s | %-17s" % ("N", "readsf~", "DiskIn", "cueplay~, lists", "cueplay~, one list"))
        print("%6s %8s %8s | %8s %8s | %8s %8s" % ("", "", "", "of 16 ch", "Pd", "of N ch", "Pd"))
        for n in counts:
            print("%6d %s %s | %s %s | %s %s" % (n, fmt(fig(n, "readsf", net), 8), fmt(fig(n, "diskin", net), 8),
                                              fmt(fig(n, "ch16", net), 8), fmt(fig(n, "pd16", net), 8),
                                              fmt(fig(n, "chN", net), 8), fmt(fig(n, "pdN", net), 8)))

    table_one(False)

    print()
    print("Speed 1, ratios (median of each round's ratio); goal per stream at most %.1fx DiskIn and %.1fx readsf~:" % (GOAL_DISKIN, GOAL_READSF))
    print("%6s | %-29s | %-29s" % ("N", "to DiskIn (goal <= %.1f)" % GOAL_DISKIN, "to readsf~ (goal <= %.1f)" % GOAL_READSF))
    print("%6s | %6s %6s %6s %6s   | %6s %6s %6s %6s" % ("", "16 ch", "16 Pd", "N ch", "N Pd", "16 ch", "16 Pd", "N ch", "N Pd"))
    met = {"diskin": [0, 0], "readsf": [0, 0]}
    for n in counts:
        cells = []
        for ref, goal in (("diskin", GOAL_DISKIN), ("readsf", GOAL_READSF)):
            for key in ("ch16", "pd16", "chN", "pdN"):
                r = ratio(n, key, ref)
                cells.append(fmt(r, 6, 2))
                if r is not None and r == r:
                    met[ref][0] += r <= goal
                    met[ref][1] += 1
        print("%6d | %s   | %s" % (n, " ".join(cells[:4]), " ".join(cells[4:])))
    print("%6s   goal met in %d of %d cells      goal met in %d of %d cells" % (
        "", met["diskin"][0], met["diskin"][1], met["readsf"][0], met["readsf"][1]))

    print()
    print("One list of N cues against lists of 16 (goal at N = 1024: at most %.1fx):" % GOAL_ONE_LIST)
    print("%6s %8s %8s" % ("N", "cuehost", "Pd"))
    for n in counts:
        rc, rp = ratio(n, "chN", "ch16"), ratio(n, "pdN", "pd16")
        note = ""
        if n == 1024:
            note = "  goal <= %.1f:%s/%s" % (GOAL_ONE_LIST, mark(rc, GOAL_ONE_LIST).strip() or "-",
                                           mark(rp, GOAL_ONE_LIST).strip() or "-")
        print("%6d %s %s%s" % (n, fmt(rc, 8, 2), fmt(rp, 8, 2), note))

    print()
    print("Speed 0.9 (cueplay~: cues preloaded with the factor 0.9, lists of 16; VDiskIn at rate 0.9), µs per stream per second:")
    print("%6s %8s %8s %8s | %-22s" % ("N", "VDiskIn", "16 ch", "16 Pd", "to VDiskIn (goal <= %.1f)" % GOAL_VDISKIN))
    for n in counts:
        rc, rp = ratio(n, "ch16s", "vdiskin"), ratio(n, "pd16s", "vdiskin")
        print("%6d %s %s %s | %s%s %s%s" % (n, fmt(fig(n, "vdiskin"), 8), fmt(fig(n, "ch16s"), 8), fmt(fig(n, "pd16s"), 8),
                                           fmt(rc, 6, 2), mark(rc, GOAL_VDISKIN), fmt(rp, 6, 2), mark(rp, GOAL_VDISKIN)))

    print()
    print("Each host with no stream, for the same seconds of audio (CPU ms per process, median):")
    for key, name in (("chN0", "cuehost"), ("pd0", "Pd"), ("sc0", "scsynth")):
        line = "  %-8s" % name
        for n in counts:
            runs = results.get((n, key))
            line += "  N=%d: %s" % (n, fmt(median([x["cpu"] * 1e3 for x in runs]), 5, 0) if runs else "-")
        print(line)
    table_one(True)

    if a.detail:
        print()
        print("Detail per variant (medians): user and system µs per stream per second, context switches per stream per second (voluntary/forced), wall s:")
        for n in counts:
            for key in keys:
                runs = results.get((n, key))
                if not runs:
                    continue
                st = max(n, 1) * s if key not in EMPTY else s
                print("%6d %-26s user %7.1f sys %7.1f  cs %7.2f/%6.2f  wall %6.2f%s" % (
                    n, dict(VARIANTS)[key], median([x["user"] for x in runs]) / st * 1e6,
                    median([x["sys"] for x in runs]) / st * 1e6,
                    median([x["vcsw"] for x in runs]) / st, median([x["ivcsw"] for x in runs]) / st,
                    median([x["wall"] for x in runs]),
                    "  (per second, no stream)" if key in EMPTY else ""))
    failed = [(n, k, x["fail"]) for (n, k), runs in results.items() for x in runs if x["fail"]]
    if failed:
        print()
        for n, k, why in failed:
            print("FAIL: N=%d %s: %s" % (n, dict(VARIANTS)[k], why))


if __name__ == "__main__":
    main()
