#!/usr/bin/env python3
"""Does in stock Pure Data what a user does with a shipped patch, headless.

    pd_user.py --pd PD --check SOUND_CHECK --work DIR PATCH
               [--path DIR]... [--declare PATH] [--preload LIB] [--version V]

starts `pd -nogui -nosound -batch` with only the given -path folders (none:
Pure Data's own), opens PATCH (a help patch or the first-run example) from
its own folder through a driver patch made in DIR, and then, in logical
time, clicks the patch's message boxes, presses keys on its window and sends
it OSC packets over UDP, as the case for that patch below says. Whatever the
patch sends into its [dac~] is recorded meanwhile (the driver adds a
[tabwrite~] per [dac~] inlet to the opened patch and connects to it what the
patch connects to the [dac~]), written with soundfiler and compared with
libsndfile's decode of the sound file that the click should play
(SOUND_CHECK). The console must hold no error, each class's version line
once (with --version) and the lines the case expects, in their order.
--declare puts a [declare -path PATH] into the driver patch, as a user's own
patch declares the library's folder.
"""
import argparse
import fcntl
import os
import re
import subprocess
import sys

RATE = 44100
VOICE = 88200  # frames of voice.aiff and of drums.wav
DRUMS = 88200


def ms(frames):
    return frames * 1000.0 / RATE


# A case: steps in order. ("click", TEXT) clicks the message box whose text
# begins with TEXT; ("key", CODE) presses and lets go a key on the patch's
# window; ("osc", PORT, ADDRESS, ARGS) sends an OSC packet; ("record", NAME,
# FRAMES) starts a recording of the [dac~]'s inlets; ("wait", MS) lets
# logical time pass; ("save", FILE) saves the patch as FILE in DIR. "renders": NAME, the sound file, the frames [FIRST, END)
# it must hold (END 0: the file's end), and how late the sound may begin
# (None: exactly with the recording). "lines": console lines expected, in
# this order, among the others; "anywhere": lines expected in any place;
# "saved": texts the saved patch must hold.
CASES = {
    "cueplay~-help.pd": {
        "steps": [
            ("wait", 20),  # the [loadbang]'s preloads
            ("click", r"\; pd dsp 1"),
            ("wait", 10),
            ("click", "2"), ("record", "cue2", 70000), ("wait", ms(70000) + 30),
            ("click", "3"), ("record", "cue3", 90000), ("wait", ms(90000) + 30),
            ("click", "set help-play-other"), ("click", "2"), ("record", "other2", 24000),
            ("wait", ms(24000) + 30),
            ("click", "set help-play-cues"), ("click", "2"), ("wait", 200), ("click", "stop"), ("wait", 50),
            ("click", "3"), ("wait", 200), ("click", "0"), ("wait", 50),
            # Every other message of the player, on a cue under way.
            ("click", "xfade 500"), ("click", "3"), ("wait", 300), ("click", "2"), ("wait", 300),
            ("click", "gain 0.5 200"), ("wait", 250), ("click", "gain 1"), ("wait", 100),
            ("click", "pause"), ("wait", 100), ("click", "resume"), ("wait", 100),
            ("click", "seek 500"), ("wait", 100), ("click", "where"), ("wait", 10),
            ("click", "report 250"), ("wait", 300), ("click", "report 0"),
            ("click", "speed 0.5 1000"), ("wait", 300), ("click", "speed 1 500"), ("wait", 50),
            ("click", "loop 1"), ("wait", 100), ("click", "loop 0"),
            ("click", "fade 200 800"), ("click", "interp fast"), ("click", "interp best"),
            ("click", "stop 1000"), ("wait", 1100),
        ],
        "renders": [("cue2", "voice.aiff", 0, 66150, None), ("cue3", "drums.wav", 0, 0, None),
                    ("other2", "drums.wav", 0, 22050, None)],
        "lines": ["cueplay~: done 2", "cueplay~: done 3", "cueplay~: done 2", "cueplay~: done 2",
                  "cueplay~: done 3",
                  # the crossfade ends cue 3; where, 100 ms after the seek to 500; one report 250 ms on
                  "cueplay~: done 3", "cueplay~: position 2 600", "cueplay~: position 2 860",
                  "cueplay~: done 2"],
    },
    "cuedex~-help.pd": {
        "steps": [
            ("click", "open voice.aiff"),
            ("click", "preload 2 voice.aiff"),
            ("click", "preload 3 drums.wav"),
            ("wait", 20),
            ("click", "print"), ("click", "cuedump"),
            ("click", r"\; pd dsp 1"),
            ("wait", 10),
            ("click", "1"), ("record", "cue1", 90000), ("wait", ms(90000) + 30),
            ("click", "2"), ("record", "cue2", 46000), ("wait", ms(46000) + 30),
            ("click", "3"), ("record", "cue3", 79000), ("wait", ms(79000) + 30),
            ("click", r"\; pd dsp 0"), ("wait", 10),
            ("click", "clear 3"), ("wait", 10), ("click", "print"),
            ("click", "embed 1"), ("click", "embed 0"),
            ("click", "fclose voice.aiff"), ("wait", 10), ("click", "print"),
        ],
        "renders": [("cue1", "voice.aiff", 0, 0, None), ("cue2", "voice.aiff", 22050, 66150, None),
                    ("cue3", "drums.wav", 11025, 0, None)],
        "lines": [
            "cuedex~: preload 2 voice.aiff 500 1500 0 1",
            "cuedex~: preload 3 drums.wav 250 0 1 1",
            "cuedex~ help-cues cues:",
            "  3 drums.wav start 250.00 end 0.00",
            "  2 voice.aiff start 500.00 end 1500.00",
            "cuedex~: cue 3 drums.wav 250 0 1 1",
            "cuedex~: cue 2 voice.aiff 500 1500 0 1",
            "cuedex~ help-cues cues:",
            "  2 voice.aiff start 500.00 end 1500.00",
            "cuedex~ help-cues cues:",
        ],
        # The players' reports come when the main thread handles them, not
        # at a fixed point among the console lines of the clicks.
        "anywhere": ["cueplay~: done 1", "cueplay~: done 2", "cueplay~: done 3"],
    },
    "first-cues.pd": {
        "steps": [
            ("wait", 20),  # the embedded cues load as the patch opens
            ("click", r"\; pd dsp 1"),
            ("wait", 10),
            ("key", ord("2")), ("record", "key2", 24000), ("wait", ms(24000) + 30),
            ("key", ord(" ")), ("wait", 50),
            ("osc", 9123, "cue", [3]), ("record", "osc3", 56000), ("wait", ms(56000) + 30),
            ("osc", 9123, "stop", []), ("wait", 50),
            # A cue added, and the patch saved (under another name, last:
            # the window takes that name): the box keeps every cue.
            ("click", "preload 7 voice.aiff 500 1500"), ("wait", 20), ("save", "saved.pd"),
        ],
        "saved": ["cuedex~ first-cues @preload 7 voice.aiff 500 1500 0 1 @preload 6 drums.wav 0 0 0 1 "
                  "@preload 5 drums.wav 1500 2000 0 1 @preload 4 voice.aiff 1000 2000 0 1 "
                  "@preload 3 voice.aiff 0 1000 0 1 @preload 2 drums.wav 0 500 0 1 @embed 1, f 110;"],
        # A key press comes in the patch's own logical time, and so does a
        # packet in batch mode: exact. In real time the packet arrives when
        # Pure Data next looks at its sockets, within some blocks.
        "renders": [("key2", "drums.wav", 0, 22050, None), ("osc3", "voice.aiff", 0, 44100, 64 * 150)],
        "port": 9123,
        "lines": ["first-cues: preload 5 drums.wav 1500 2000 0 1", "player: done 2", "player: done 3"],
    },
}


def records(text):
    """The patch file's records (lines ended by an unescaped ';')."""
    return [r.strip() for r in re.split(r"(?<!\\);\s*\n", text) if r.strip()]


def top_level(path):
    """The top-level canvas: its boxes (index, kind, x, y, text) and connections."""
    boxes, connects, depth = [], [], 0
    with open(path, encoding="utf-8") as f:
        recs = records(f.read())
    for rec in recs:
        words = rec.split(" ", 4)
        if rec.startswith("#N canvas"):
            depth += 1
            continue
        if rec.startswith("#X restore"):
            depth -= 1
            if depth == 1:
                boxes.append((len(boxes), "obj", int(words[2]), int(words[3]), rec.split(" ", 4)[4]))
            continue
        if depth != 1 or not rec.startswith("#X "):
            continue
        kind = words[1]
        if kind == "connect":
            connects.append(tuple(int(w) for w in rec.split()[2:6]))
        elif kind in ("obj", "msg", "text", "floatatom", "symbolatom", "listbox"):
            text = words[4] if len(words) > 4 else ""
            text = re.sub(r", f \d+$", "", text)
            boxes.append((len(boxes), kind, int(words[2]), int(words[3]), text))
    return boxes, connects


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--check", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--path", action="append", default=[])
    ap.add_argument("--declare")
    ap.add_argument("--preload", default=os.environ.get("PD_PRELOAD", ""))
    ap.add_argument("--sounds", help="where the patch's sounds are (default: its folder)")
    ap.add_argument("--nostdpath", action="store_true", help="leave Pure Data's own folders out of the path")
    ap.add_argument("--version")
    ap.add_argument("--realtime", action="store_true", help="Pure Data's real-time scheduler, not -batch")
    ap.add_argument("patch")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)

    patch = os.path.abspath(args.patch)
    folder, name = os.path.split(patch)
    case = CASES[name]
    os.makedirs(args.work, exist_ok=True)
    for old in os.listdir(args.work):
        if old.endswith(".wav") or old == "driver.pd":
            os.remove(os.path.join(args.work, old))
    boxes, connects = top_level(patch)

    def box(text):
        found = [b for b in boxes if b[1] == "msg" and b[4].startswith(text)
                 and (len(b[4]) == len(text) or not b[4][len(text)].isalnum())]
        if not found:
            sys.exit(f"FAIL: {name} has no message box '{text}'")
        return found[0]

    dacs = [b[0] for b in boxes if b[1] == "obj" and re.match(r"dac~( |$)", b[4])]
    if not dacs:
        sys.exit(f"FAIL: {name} has no [dac~]")
    channels = {}
    for s, o, d, i in connects:
        if d in dacs:
            channels.setdefault(i, []).append((s, o))
    nchannels = max(channels) + 1

    canvas = "pd-" + name
    driver, at, now = [], {}, 0.0
    tables, writes, osc_ports, osc_steps = [], [], set(), []
    next_index = len(boxes)

    # A play lands on its message's sample (the frame of its logical time
    # within Pure Data's 64-frame block), a recording's [tabwrite~] starts
    # at that block's edge: where in the recording the sound begins.
    starts = {}

    def send(time, line):
        at.setdefault(round(time, 3), []).append(line)

    # Added to the opened patch: per recording a [r] and a [tabwrite~] per
    # [dac~] inlet, fed with what feeds that inlet.
    added, injected = [], []
    for step in case["steps"]:
        kind = step[0]
        if kind == "wait":
            now += step[1]
        elif kind == "click":
            _, _, x, y, _ = box(step[1])
            send(now, f"{canvas} mouse {x + 3} {y + 3} 1 0")
            send(now, f"{canvas} mouseup {x + 3} {y + 3} 1")
        elif kind == "key":
            send(now, f"{canvas} key 1 {step[1]} 0")
            send(now, f"{canvas} key 0 {step[1]} 0")
        elif kind == "osc":
            _, port, address, values = step
            osc_ports.add(port)
            send(now, f"pkgosc-{len(osc_steps)} list " + " ".join(str(v) for v in values))
            osc_steps.append((port, address))
            if not args.realtime and not injected:
                parsers = [b[0] for b in boxes if b[1] == "obj" and re.match(r"oscparse( |$)", b[4])]
                if not parsers:
                    sys.exit(f"FAIL: {name} has no [oscparse]")
                added.append("obj 10 1970 r pkgosc-bytes")
                added.append(f"connect {next_index} 0 {parsers[0]} 0")
                next_index += 1
                injected.append(True)
        elif kind == "save":
            send(now, f"{canvas} savetofile {step[1]} {args.work}")
        elif kind == "record":
            _, rec, frames = step
            starts[rec] = int(round(now, 3) * RATE / 1000.0 + 1e-6) % 64  # the [delay]s are in 1/1000 ms
            r_index = next_index
            added.append(f"obj 10 2000 r pkgrec-{rec}")
            next_index += 1
            files = []
            for c in range(nchannels):
                table = f"pkg-{rec}-{c}"
                tables.append((table, frames))
                added.append(f"obj {10 + 150 * c} 2030 tabwrite~ {table}")
                added.append(f"connect {r_index} 0 {next_index} 0")
                for s, o in channels.get(c, []):
                    added.append(f"connect {s} {o} {next_index} 0")
                next_index += 1
                files.append(table)
            writes.append(f"write -wave -bytes 4 {os.path.join(args.work, rec)}.wav " + " ".join(files))
            send(now, f"pkgrec-{rec} bang")
    end = now + 20

    lines = ["#N canvas 0 0 600 400 12;"]
    objs = []

    def obj(text):
        objs.append(text)
        return len(objs) - 1

    conns = []
    if args.declare:
        lines.append(f"#X declare -path {args.declare};")
    load = obj("obj 10 10 loadbang")
    opening = [f"pd open {name} {folder}"] + [f"{canvas} {a}" for a in added]
    m = obj("msg 10 40 \\; " + " \\; ".join(opening))
    conns.append((load, m))
    for table, frames in tables:
        obj(f"obj 300 10 table {table} {frames}")
    # One [oscformat ADDRESS] per packet. In real time they go out of a
    # [netsend -u -b] to the patch's UDP port. In batch mode Pure Data does
    # not look at its sockets at all, so the packet's bytes go where the
    # patch's [netreceive] would send them: into its [oscparse].
    senders = {}
    if args.realtime:
        for port in sorted(osc_ports):
            senders[port] = obj("obj 10 390 netsend -u -b")
            c = obj(f"msg 10 360 connect localhost {port}")
            conns += [(load, c), (c, senders[port])]
    elif osc_steps:
        senders = {port: obj("obj 10 390 s pkgosc-bytes") for port in osc_ports}
    for i, (port, address) in enumerate(osc_steps):
        r = obj(f"obj 100 300 r pkgosc-{i}")
        fmt = obj(f"obj 100 330 oscformat {address}")
        conns += [(r, fmt), (fmt, senders[port])]
    for time in sorted(at):
        d = obj(f"obj 200 {50 + len(objs)} delay {time}")
        mm = obj(f"msg 200 {60 + len(objs)} \\; " + " \\; ".join(at[time]))
        conns += [(load, d), (d, mm)]
    d = obj(f"obj 400 10 delay {end}")
    w = obj("msg 400 40 " + " \\, ".join(writes))
    sf = obj("obj 400 70 soundfiler")
    d2 = obj(f"obj 400 100 delay {end + 10}")
    q = obj("msg 400 130 \\; pd quit")
    conns += [(load, d), (d, w), (w, sf), (load, d2), (d2, q)]
    for o in objs:
        lines.append(f"#X {o};")
    for a, b in conns:
        lines.append(f"#X connect {a} 0 {b} 0;")
    driver_path = os.path.join(args.work, "driver.pd")
    with open(driver_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

    # A patch that listens on a UDP port runs alone on this machine, whatever
    # ctest runs it (a build and a sanitizer build may test at once).
    if "port" in case:
        # Read access is enough for flock: a lock file made by another user
        # serves too.
        path = os.path.join("/tmp", f"cuedex-test-udp-{case['port']}.lock")
        try:
            lock = os.open(path, os.O_RDONLY | os.O_CREAT, 0o666)
        except OSError:
            lock = os.open(path, os.O_RDONLY)
        fcntl.flock(lock, fcntl.LOCK_EX)
    env = dict(os.environ)
    if args.preload:
        env["LD_PRELOAD"] = args.preload
    cmd = [args.pd, "-nogui", "-nosound", "-stderr", "-noprefs"] + ([] if args.realtime else ["-batch"])
    if args.nostdpath:
        cmd.append("-nostdpath")
    for p in args.path:
        cmd += ["-path", p]
    cmd.append(driver_path)
    print("running:", " ".join(cmd), flush=True)
    try:
        run = subprocess.run(cmd, env=env, cwd=args.work, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        sys.exit("FAIL: pd did not end within 120 s")
    out = [l for l in (run.stdout + run.stderr).splitlines() if not l.startswith("watchdog:")]
    print("\n".join(out))
    failures = []
    if run.returncode != 0:
        failures.append(f"pd exited with {run.returncode}")
    for l in out:
        if re.search(r"^error|couldn't create|can't open|not found|\.\.\. ", l) or l.startswith("warning"):
            failures.append(f"console: {l}")
    if args.version:
        for cls in ("cuedex~", "cueplay~"):
            n = out.count(f"{cls} {args.version} (cuedex)")
            if n != 1:
                failures.append(f"'{cls} {args.version} (cuedex)' printed {n} times")
    pos = 0
    for want in case["lines"]:
        try:
            pos = out.index(want, pos) + 1
        except ValueError:
            failures.append(f"no line '{want}' (in this order)")
            break
    for want in case.get("saved", []):
        saved = [st[1] for st in case["steps"] if st[0] == "save"][0]
        try:
            with open(os.path.join(args.work, saved), encoding="utf-8") as f:
                text = f.read().replace("\n", " ")
        except OSError as e:
            failures.append(f"the patch was not saved: {e}")
            continue
        if want not in text:
            failures.append(f"the saved patch lacks '{want}'")
    for want in case.get("anywhere", []):
        if want not in out:
            failures.append(f"no line '{want}'")
    for rec, sound, first, last, late in case["renders"]:
        cmd = [args.check]
        if late is not None and args.realtime:
            cmd += ["--find", str(late)]
        elif starts.get(rec):
            cmd += ["--at", str(starts[rec])]
        cmd += [os.path.join(args.sounds or folder, sound), str(first), str(last), os.path.join(args.work, rec + ".wav")]
        res = subprocess.run(cmd, capture_output=True, text=True)
        sys.stdout.write(res.stdout + res.stderr)
        if res.returncode != 0:
            failures.append(f"the render {rec} is not {sound} [{first}, {last})")
    if failures:
        print("\n".join("FAIL: " + f for f in failures))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
