#!/usr/bin/env python3
"""Crash states of a recorded move, rebuilt and checked.

A move is recorded once in the guest with its logged disk behind the
emulator's blklogwrites driver: every write the disk received, with its data,
and every flush, in the order the disk completed them (the dm-log-writes
format).  The guest's tracer (marks.cpp) wrote its marks into the same log,
at the disk's last sector: a flush call returned, a name is about to be given,
a name is about to be deleted.

A disk that loses its power keeps what a flush covered and any part of what
it was sent since.  So the log is cut at every flush point (the start, each
flush, each FUA write), and each point gives the states a cut before the next
point can leave:
  (1) every write before the point, then each prefix of the writes sent
      after it (at most PREFIXES + 1 of them, evenly spread, where more were
      sent), with --torn each also with its last write torn after half its
      sectors;
  (2) every write before the point, then SUBSETS random subsets of the writes
      sent after it, seeded by the point's number and the seed, the last
      write of a subset torn after a random sector where it spans several.
A state met twice (a point with nothing sent after it) is checked once.

Each state is checked as the power-cut matrix checks a cut: the file
system's own repair tool, then the trees read (debugfs for ext4, mtools for
FAT, the reader machine for the others), then every file of the source tree
must be whole at one end at least.  The source side is the worst one a cut
inside the state's interval could leave: where the source is on a disk of its
own, every delete at the source whose mark precedes the next flush point
counts as done; where both trees share the logged disk, the state holds both.

  replay.py plan CELL MODE --fs FS --layout two|one --fs-bytes N
                 [--prefixes 64] [--subsets 20] [--seed 1] [--batch 24] [--torn]
      reads CELL/MODE/log, writes CELL/MODE/plan.json, prints the batches;
      with --torn, each prefix but the empty one is also taken with its
      last write torn after half its sectors
  replay.py verify CELL MODE
      every write applied to CELL/base.img must give CELL/MODE/final.img
  replay.py check CELL MODE BATCH WORK
      builds and checks each state of the batch (ext4, vfat)
  replay.py build CELL MODE BATCH DIR
      builds the batch's states as DIR/state-ID.img, repaired as a reboot
      would before a mount (exfat, ntfs), for the reader machine
  replay.py judge CELL MODE BATCH DIR SUMS WORK
      checks what the reader machine read (SUMS) and what the checkers say
  replay.py state CELL MODE ID IMAGE
      rebuilds one state, unrepaired, for a closer look
  replay.py report WORK
      the table of every cell
WORK holds manifest (the source tree: sha256 and path), old (the files the
move replaces, as they were at the destination) and kept (the destination's
files the move leaves alone).  A batch's results go to
CELL/MODE/results/batch-N.jsonl, one line per state.
"""
import argparse
import bisect
import hashlib
import json
import os
import random
import re
import shutil
import struct
import sys
import tempfile

import harness
from harness import BENIGN, run

LOG_FLUSH, LOG_FUA, LOG_DISCARD, LOG_MARK = 1, 2, 4, 8
LOG_MAGIC = 0x6A736677736872
SOURCE_ROOT = "/mnt/s/src/"
DEST_ROOT = {"two": "/mnt/d/dst/", "one": "/mnt/s/dst/"}
TEMPORARY = ".kelvor-"


# ---- the log -----------------------------------------------------------------

class Entry:
    __slots__ = ("index", "sector", "count", "flags", "data")

    def __init__(self, index, sector, count, flags, data):
        self.index, self.sector, self.count, self.flags, self.data = index, sector, count, flags, data


def read_log(path):
    """The log's entries and its sector size.  Entries are read past the
    count in the superblock (written at each flush) for as long as they are
    well formed: the writes after the last flush count too."""
    with open(path, "rb") as log:
        magic, version, counted, sector_size = struct.unpack("<QQQI", log.read(28))
        if magic != LOG_MAGIC or version != 1:
            sys.exit(f"{path}: not a dm-log-writes log")
        size = os.fstat(log.fileno()).st_size
        entries, position = [], sector_size
        while position + sector_size <= size:
            log.seek(position)
            sector, count, flags, _ = struct.unpack("<QQQQ", log.read(32))
            if flags & ~(LOG_FLUSH | LOG_FUA | LOG_DISCARD | LOG_MARK) or (count == 0 and flags == 0):
                break
            position += sector_size
            data = position
            if not flags & LOG_DISCARD:
                position += count * sector_size
            if position > size:
                break
            entries.append(Entry(len(entries), sector, count, flags, data))
    if len(entries) < counted:
        sys.exit(f"{path}: {counted} entries counted, {len(entries)} found")
    return entries, sector_size


def mark_text(log, entry, sector_size):
    log.seek(entry.data)
    return log.read(sector_size).split(b"\0", 1)[0].decode("utf-8", "replace").strip()


def parse_marks(log_path, entries, sector_size, fs_bytes):
    """The tracer's marks, in log order: (entry index, kind, text)."""
    marks = []
    with open(log_path, "rb") as log:
        for entry in entries:
            if entry.flags & LOG_DISCARD or entry.sector * sector_size < fs_bytes:
                continue
            words = mark_text(log, entry, sector_size).split(" ", 4)
            if len(words) == 5 and words[0] == "KELVOR-MARK":
                marks.append((entry.index, words[2], words[4]))
    return marks


SET_ASIDE = re.compile(r"\.kelvor-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{8}\.del$")


def source_delete(kind, text):
    """The source path a mark takes away from the source tree, or None.
    kelvor renames a source aside to a name of its own (".kelvor-...del")
    before it unlinks it, so its name goes at that rename; the unlink of the
    name set aside takes nothing more.  The control unlinks the name."""
    if kind == "N":
        source, _, target = text.partition(" ")[2].split(" flags ")[0].partition(" -> ")
        if SET_ASIDE.search(target) is None:
            return None
        path = os.path.normpath(source)
    elif kind == "D":
        path = os.path.normpath(text.partition(" ")[2])
        if SET_ASIDE.search(path) is not None:
            return None
    else:
        return None
    return path if path.startswith(SOURCE_ROOT) else None


def source_deletes(marks):
    """(entry index, path below the source root) of each delete at the source."""
    found = []
    for index, kind, text in marks:
        path = source_delete(kind, text)
        if path is not None:
            found.append((index, path[len(SOURCE_ROOT):]))
    return found


def program_marks(marks, layout):
    """The steps of each batch, read off the marks: its data durable (the
    last flush call before its first name), its names sent, its names
    durable (the last flush call before its first delete at the source), its
    first delete at the source sent.  (entry index, text)"""
    dest = DEST_ROOT[layout]
    steps, batch, phase, last_flush = [], 0, "idle", None
    for index, kind, text in marks:
        target = text.split(" -> ")[-1].split(" flags ")[0] if kind == "N" else text.partition(" ")[2]
        deletes = source_delete(kind, text) is not None
        if kind == "S":
            last_flush = (index, text)
        elif kind == "N" and target.startswith(dest) and not deletes and phase != "naming":
            batch += 1
            phase = "naming"
            if last_flush is not None:
                steps.append((last_flush[0], f"batch {batch}: data durable ({last_flush[1]})"))
            steps.append((index, f"batch {batch}: names sent"))
        elif deletes and phase != "deleting":
            if phase == "naming" and last_flush is not None:
                steps.append((last_flush[0], f"batch {batch}: names durable ({last_flush[1]})"))
            steps.append((index, f"batch {batch}: first delete at the source sent" if batch else
                          "the first delete at the source sent"))
            phase = "deleting"
    return steps


# ---- the plan ----------------------------------------------------------------

def flush_points(entries, sector_size, fs_bytes):
    """The file system's writes (entry indices) and the flush points: (entry
    index, writes before it); the start is the point (-1, 0)."""
    writes, points = [], [(-1, 0)]
    for entry in entries:
        is_write = not (entry.flags & LOG_FLUSH and entry.count == 0)
        if is_write and entry.sector * sector_size >= fs_bytes:
            continue  # a mark
        if is_write:
            writes.append(entry.index)
        if entry.flags & (LOG_FLUSH | LOG_FUA):
            points.append((entry.index, len(writes)))
    return writes, points


def spread(count, most):
    """Prefix lengths 0..count, at most most + 1 of them, evenly spread."""
    if count <= most:
        return list(range(count + 1))
    return sorted({round(j * count / most) for j in range(most + 1)})


def make_plan(args):
    mode_dir = os.path.join(args.cell, args.mode)
    log_path = os.path.join(mode_dir, "log")
    entries, sector_size = read_log(log_path)
    writes, points = flush_points(entries, sector_size, args.fs_bytes)
    marks = parse_marks(log_path, entries, sector_size, args.fs_bytes)
    deletes = source_deletes(marks) if args.layout == "two" else []
    delete_at = [index for index, _ in deletes]
    states = {}  # key -> state; a key met again keeps the later interval's end

    def add(key, state):
        earlier = states.get(key)
        if earlier is None or earlier["end"] < state["end"]:
            states[key] = state

    for k, (index, before) in enumerate(points):
        end = points[k + 1][0] if k + 1 < len(points) else len(entries)
        sent = (points[k + 1][1] if k + 1 < len(points) else len(writes)) - before
        done = bisect.bisect_left(delete_at, end)
        for j in spread(sent, args.prefixes):
            add(("prefix", before + j),
                {"point": k, "kind": "prefix", "base": before + j, "subset": [], "torn": None, "end": end,
                 "deletes": done, "sent": sent, "taken": j})
            last = entries[writes[before + j - 1]] if j else None
            if args.torn and last is not None and last.count > 1:
                add(("torn", before + j - 1),
                    {"point": k, "kind": "torn", "base": before + j - 1, "subset": [before + j - 1],
                     "torn": last.count // 2, "end": end, "deletes": done, "sent": sent, "taken": j})
        if sent < 2:
            continue
        rng = random.Random(f"{args.seed}:{k}")
        made = tries = 0
        while made < args.subsets and tries < 20 * args.subsets:
            tries += 1
            chosen = sorted(rng.sample(range(sent), rng.randint(1, sent - 1)))
            last = entries[writes[before + chosen[-1]]]
            torn = rng.randint(1, last.count - 1) if last.count > 1 else None
            if torn is None and chosen == list(range(len(chosen))):
                continue  # a prefix
            key = ("subset", before, tuple(chosen), torn)
            if key in states:
                continue
            made += 1
            add(key, {"point": k, "kind": "subset", "base": before, "subset": [before + c for c in chosen],
                      "torn": torn, "end": end, "deletes": done, "sent": sent, "taken": len(chosen)})
    ordered = sorted(states.values(), key=lambda s: (s["base"], s["kind"] == "subset", s["subset"], s["torn"] or 0))
    for number, state in enumerate(ordered):
        state["id"] = number
    plan = {"fs": args.fs, "layout": args.layout, "fs_bytes": args.fs_bytes, "sector_size": sector_size,
            "prefixes": args.prefixes, "subsets": args.subsets, "seed": args.seed, "batch": args.batch,
            "points": points, "writes": writes, "deletes": deletes, "steps": program_marks(marks, args.layout),
            "marks": len(marks), "states": ordered}
    with open(os.path.join(mode_dir, "plan.json.tmp"), "w") as out:
        json.dump(plan, out)
    os.replace(os.path.join(mode_dir, "plan.json.tmp"), os.path.join(mode_dir, "plan.json"))
    print((len(ordered) + args.batch - 1) // args.batch)


def load_plan(cell, mode):
    with open(os.path.join(cell, mode, "plan.json")) as f:
        return json.load(f)


def batch_states(plan, batch):
    return plan["states"][batch * plan["batch"]:(batch + 1) * plan["batch"]]


# ---- rebuilding a state ------------------------------------------------------

class Builder:
    """Rebuilds the states of one batch in order: an image with every write
    up to a count applied, moved on as the states' bases grow."""

    def __init__(self, cell, mode, plan, scratch):
        self.plan = plan
        self.entries, self.sector_size = read_log(os.path.join(cell, mode, "log"))
        self.log = open(os.path.join(cell, mode, "log"), "rb")
        self.durable = os.path.join(scratch, "durable.img")
        harness.sparse_copy(os.path.join(cell, "base.img"), self.durable)
        self.applied = 0

    def apply(self, image, ordinal, sectors=None):
        entry = self.entries[self.plan["writes"][ordinal]]
        count = entry.count if sectors is None else sectors
        if entry.flags & LOG_DISCARD:
            data = bytes(count * self.sector_size)
        else:
            self.log.seek(entry.data)
            data = self.log.read(count * self.sector_size)
        image.seek(entry.sector * self.sector_size)
        image.write(data)

    def build(self, state, target):
        with open(self.durable, "r+b") as image:
            while self.applied < state["base"]:
                self.apply(image, self.applied)
                self.applied += 1
        harness.sparse_copy(self.durable, target)
        with open(target, "r+b") as image:
            for n, ordinal in enumerate(state["subset"]):
                last = n == len(state["subset"]) - 1
                self.apply(image, ordinal, state["torn"] if last else None)
            image.truncate(self.plan["fs_bytes"])


# ---- reading the trees -------------------------------------------------------

def hash_tree(root):
    """{path below root: sha256} of the files, and the temporary files seen."""
    sums, temporary = {}, 0
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            if name.startswith(TEMPORARY):
                temporary += 1
                continue
            with open(path, "rb") as f:
                sums[os.path.relpath(path, root)] = hashlib.file_digest(f, "sha256").hexdigest()
    return sums, temporary


# And what e2fsck says once the journal is replayed: the orphans of an
# unclean stop (the unnamed copies in hand) cleared, and the superblock's
# summary counts, which the kernel does not keep up to date.
EXT4_BENIGN = re.compile(
    r"^e2fsck [0-9]|^Pass [0-9]|: recovering journal$|^Clearing orphaned inode |^Free (blocks|inodes) count wrong \(|"
    r"^Fix\? yes$|FILE SYSTEM WAS MODIFIED|: [0-9]+/[0-9]+ files \(")


def repaired(output, benign=BENIGN):
    """Whether a checker's output has a line other than the benign ones."""
    return any(line.strip() and not benign.search(line) for line in output.splitlines())


def read_ext4(image, scratch, layout):
    """Journal replayed, checked and repaired by e2fsck, trees dumped by debugfs."""
    replay_status, replay_out = run(["e2fsck", "-y", "-E", "journal_only", image])
    full_status, full_out = run(harness.AFTER_MOUNT["ext4"] + [image])
    log = replay_out + full_out
    if replay_status >= 8 or full_status >= 8:
        return None, log
    trees, temporary = {}, 0
    for name in ["dst"] + (["src"] if layout == "one" else []):
        out = os.path.join(scratch, name + "-tree")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        _, dump = run(["debugfs", "-R", f"rdump /{name} {out}", image])
        if "while trying to open" in dump:
            return None, log + dump
        trees[name], found = hash_tree(os.path.join(out, name))
        temporary += found
        shutil.rmtree(out)
    return {"trees": trees, "temporary": temporary, "repairs": int(repaired(log, EXT4_BENIGN))}, log


def read_vfat(image, scratch, layout):
    """Repaired by fsck.fat as a reboot's check would, read by mtools."""
    status, check = run(harness.BEFORE_MOUNT["vfat"] + [image])
    if status >= 2:  # the file system could not be read at all
        return None, check
    out = os.path.join(scratch, "tree")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    status, copy = run(["mcopy", "-s", "-n", "-m", "-i", image, "::/dst", out + "/"],
               env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    if status != 0 and not os.path.isdir(os.path.join(out, "dst")):
        if "not found" not in copy:
            return None, check + copy
    sums, temporary = hash_tree(os.path.join(out, "dst"))
    shutil.rmtree(out)
    return {"trees": {"dst": sums}, "temporary": temporary, "repairs": int(repaired(check))}, check


READERS = {"ext4": read_ext4, "vfat": read_vfat}


def repair_before_mount(fs, image):
    """What a reboot runs before it mounts a file system whose mount does
    not recover it; (output, repaired)."""
    done = harness.repair_before_mount(fs, image)
    if done is None:
        return "", False
    status, out = done
    return out + f"\n{fs} before mount: status {status}\n", repaired(out)


def check_after_mount(fs, image):
    """A full check once the reader machine's mount has replayed the log."""
    done = harness.check_after_mount(fs, image)
    if done is None:
        return "", False
    status, out = done
    return out + f"\n{fs} after mount: status {status}\n", status != 0


def parse_sums(path):
    """{serial: None (unmountable) or (dst sums, temporary count)} from the reader machine's result disk."""
    with open(path, "rb") as f:
        text = f.read().replace(b"\0", b"").decode("utf-8", "replace")
    states, serial, part = {}, None, None
    for line in text.splitlines():
        if line.startswith("== state "):
            serial, part = line[9:].strip(), "head"
            states[serial] = ({}, 0)
        elif line == "== unmountable" and serial is not None:
            states[serial] = None
        elif line in ("== dst", "== temporary"):
            part = line[3:]
        elif line == "== end":
            states["end"] = True
        elif serial is not None and states[serial] is not None and line.strip():
            sums, temporary = states[serial]
            if part == "dst":
                digest, _, name = line.partition("  ")
                sums[os.path.normpath(name)] = digest
            elif part == "temporary":
                states[serial] = (sums, temporary + 1)
    return states


# ---- judging a state ---------------------------------------------------------

def load_sums(path):
    sums = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                digest, _, name = line.rstrip("\n").partition("  ")
                sums[os.path.normpath(name)] = digest
    return sums


class Expected:
    def __init__(self, work):
        self.manifest = load_sums(os.path.join(work, "manifest"))
        self.old = load_sums(os.path.join(work, "old"))
        self.kept = load_sums(os.path.join(work, "kept"))


def judge(expected, plan, state, read):
    """The state's faults: lost (whole at neither end), of those wrong (the
    destination name holds other bytes), stale (the destination name holds
    bytes that neither the source nor the file it replaces had, the source
    whole), odd (other bytes in the source, the destination whole; a file
    the trees never had; a file the move leaves alone changed)."""
    result = {"id": state["id"], "point": state["point"], "kind": state["kind"], "taken": state["taken"],
              "sent": state["sent"], "torn": state["torn"], "deletes": state["deletes"]}
    if read is None:
        result["unmountable"] = 1
        return result
    dst = read["trees"]["dst"]
    if plan["layout"] == "two":
        gone = {path for _, path in plan["deletes"][:state["deletes"]]}
        src = {path: digest for path, digest in expected.manifest.items() if path not in gone}
    else:
        src = read["trees"]["src"]
    lost, wrong, stale, odd = [], [], [], []
    for path, digest in sorted(expected.manifest.items()):
        at_source, at_dest = src.get(path) == digest, dst.get(path) == digest
        if not at_source and not at_dest:
            lost.append(path)
            if path in dst:
                wrong.append(path)
        elif path in dst and not at_dest and dst[path] != expected.old.get(path):
            stale.append(path)
        elif path in src and not at_source:
            odd.append("source holds other bytes: " + path)
    for path, digest in sorted(expected.kept.items()):
        if dst.get(path) != digest:
            odd.append("a file the move leaves alone changed: " + path)
    for path in sorted(set(dst) - set(expected.manifest) - set(expected.kept)):
        odd.append("unknown at the destination: " + path)
    for path in sorted(set(src) - set(expected.manifest)):
        odd.append("unknown at the source: " + path)
    result.update(lost=lost, wrong=wrong, stale=stale, odd=odd, temporary=read["temporary"],
                  repairs=read["repairs"], moved=sum(1 for p, d in expected.manifest.items()
                                                     if dst.get(p) == d and p not in src))
    return result


def write_results(cell, mode, batch, results):
    directory = os.path.join(cell, mode, "results")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"batch-{batch}.jsonl")
    with open(path + ".tmp", "w") as out:
        for result in results:
            out.write(json.dumps(result) + "\n")
    os.replace(path + ".tmp", path)


def keep_log(cell, mode, state, log):
    """A checker's words on a state it repaired or could not read."""
    directory = os.path.join(cell, mode, "fsck")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, f"state-{state['id']}.txt"), "w") as out:
        out.write(log)


def check_batch(args):
    plan = load_plan(args.cell, args.mode)
    expected = Expected(args.work)
    reader = READERS[plan["fs"]]
    results = []
    with tempfile.TemporaryDirectory(dir=os.path.join(args.cell, args.mode)) as scratch:
        builder = Builder(args.cell, args.mode, plan, scratch)
        image = os.path.join(scratch, "state.img")
        for state in batch_states(plan, args.batch):
            builder.build(state, image)
            read, log = reader(image, scratch, plan["layout"])
            result = judge(expected, plan, state, read)
            if result.get("unmountable") or result.get("repairs") or result.get("lost"):
                keep_log(args.cell, args.mode, state, log)
            results.append(result)
    write_results(args.cell, args.mode, args.batch, results)


def build_batch(args):
    plan = load_plan(args.cell, args.mode)
    os.makedirs(args.dir, exist_ok=True)
    builder = Builder(args.cell, args.mode, plan, args.dir)
    for state in batch_states(plan, args.batch):
        image = os.path.join(args.dir, f"state-{state['id']}.img")
        builder.build(state, image)
        log, fixed = repair_before_mount(plan["fs"], image)
        with open(image + ".fsck", "w") as out:
            out.write(log + ("repaired\n" if fixed else ""))
    os.unlink(builder.durable)


def judge_batch(args):
    plan = load_plan(args.cell, args.mode)
    expected = Expected(args.work)
    read_back = parse_sums(args.sums)
    if "end" not in read_back:
        sys.exit("the reader machine did not finish")
    results = []
    for state in batch_states(plan, args.batch):
        image = os.path.join(args.dir, f"state-{state['id']}.img")
        with open(image + ".fsck") as f:
            log = f.read()
        fixed = log.endswith("repaired\n")
        if str(state["id"]) not in read_back:
            sys.exit(f"state {state['id']}: the reader machine did not see its disk")
        seen = read_back[str(state["id"])]
        read = None
        if seen is not None:
            after, faulted = check_after_mount(plan["fs"], image)
            log += after
            read = {"trees": {"dst": seen[0]}, "temporary": seen[1], "repairs": int(fixed or faulted)}
        result = judge(expected, plan, state, read)
        if result.get("unmountable") or result.get("repairs") or result.get("lost"):
            keep_log(args.cell, args.mode, state, log)
        results.append(result)
    write_results(args.cell, args.mode, args.batch, results)


def rebuild_state(args):
    plan = load_plan(args.cell, args.mode)
    state = plan["states"][args.id]
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(args.image))) as scratch:
        Builder(args.cell, args.mode, plan, scratch).build(state, args.image)


def verify(args):
    """Every write of the log applied to the base must give the disk the
    recording left: the log holds all that reached the disk."""
    plan = load_plan(args.cell, args.mode)
    final = {"base": len(plan["writes"]), "subset": [], "torn": None}
    with tempfile.TemporaryDirectory(dir=os.path.join(args.cell, args.mode)) as scratch:
        image = os.path.join(scratch, "all.img")
        Builder(args.cell, args.mode, plan, scratch).build(final, image)
        with open(image, "rb") as a, open(os.path.join(args.cell, args.mode, "final.img"), "rb") as b:
            offset = 0
            while True:
                x, y = a.read(1 << 20), b.read(1 << 20)
                if not x:
                    break
                if x != y[:len(x)]:
                    sys.exit(f"{args.cell}/{args.mode}: the replayed disk differs near byte {offset}")
                offset += len(x)
    print(f"replayed {len(plan['writes'])} writes: the disk as recorded")


# ---- the report --------------------------------------------------------------

def json_results(cell_dir, mode):
    results = os.path.join(cell_dir, mode, "results")
    for name in sorted(os.listdir(results)) if os.path.isdir(results) else []:
        with open(os.path.join(results, name)) as f:
            for line in f:
                yield json.loads(line)


def cell_figures(cell_dir, mode, files):
    """Totals of one recording's states, or None before its plan."""
    try:
        plan = load_plan(cell_dir, mode)
    except FileNotFoundError:
        return None
    figures = {"points": len(plan["points"]) - 1, "planned": len(plan["states"]), "done": 0, "checked": 0,
               "unmountable": 0, "files": 0, "lost": 0, "wrong": 0, "stale": 0, "odd": 0, "repairs": 0,
               "losing": [], "oddities": [], "plan": plan, "end": None}
    last = plan["states"][-1]["id"]  # every write applied: the disk the move left
    for result in json_results(cell_dir, mode):
        figures["done"] += 1
        if result["id"] == last:
            figures["end"] = result
        if result.get("unmountable"):
            figures["unmountable"] += 1
            continue
        figures["checked"] += 1
        figures["files"] += files
        for key in ("lost", "wrong", "stale", "odd"):
            figures[key] += len(result[key])
        figures["repairs"] += result["repairs"]
        if result["lost"]:
            figures["losing"].append(result)
        if result["odd"]:
            figures["oddities"].append(result)
    return figures


def errors_of(cell_dir):
    """What went wrong in recording or checking a cell, in the words of states.py."""
    found = []
    for where in (cell_dir, os.path.join(cell_dir, "kelvor"), os.path.join(cell_dir, "control")):
        path = os.path.join(where, "error")
        if os.path.exists(path):
            with open(path) as f:
                found.append(f.read().strip())
    return found


def verdict_of(k, c, errors, files):
    """The cell's verdict and whether it fails the run."""
    end = k["end"]
    if end is not None and (end.get("unmountable") or end["moved"] != files or end["temporary"]):
        return "THE RECORDED MOVE DID NOT MOVE EVERY FILE", 1
    if k["lost"] or k["wrong"]:
        torn = sum(1 for r in k["losing"] if r["torn"])
        return f"KELVOR LOST FILES in {len(k['losing'])} states ({torn} with a torn write)", 1
    if errors:
        return f"FAILED: {errors[0]}", 1
    if k["done"] < k["planned"] or c["done"] < c["planned"]:
        return "incomplete", 0
    if c["lost"] == 0:
        return "control lost nothing: proves nothing", 1
    if k["unmountable"] * 10 > k["done"]:
        return "unmountable in more than one state of ten: says little", 1
    return "ok", 0


def describe(plan, result):
    """Where a state lies among the move's steps, and what it holds."""
    k = result["point"]
    index = plan["points"][k][0]
    end = plan["points"][k + 1][0] if k + 1 < len(plan["points"]) else None
    inside = [text for at, text in plan["steps"] if at > index and (end is None or at < end)]
    before = [text for at, text in plan["steps"] if at < index]
    what = (f"the first {result['taken']} of the {result['sent']} writes sent after it" if result["kind"] != "subset"
            else f"{result['taken']} of the {result['sent']} writes sent after it")
    what += f", the last torn after {result['torn']} sectors" if result["torn"] else ""
    return (f"state {result['id']}: flush point {k} (log entry {index}), {what}; "
            f"{result['deletes']} deletes at the source counted as done; "
            f"last step before the point: {before[-1] if before else 'none'}; "
            f"steps before the next point: {'; '.join(inside) if inside else 'none'}")


def report(args):
    files = len(Expected(args.work).manifest)
    print(f"\n== crash states of a move: {files} files a move")
    print(f"{'cell':<10} {'points':>6} {'states':>11} {'files':>8} {'lost':>5} {'wrong':>5} {'stale':>5} "
          f"{'odd':>4} {'unmount':>7} {'repairs':>7}   {'control states/lost/losing':<26} verdict")
    status, details = 0, []
    for cell in ["ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "same-ext4"]:
        cell_dir = os.path.join(args.work, "cells", cell)
        if not os.path.isdir(cell_dir):
            continue
        errors = errors_of(cell_dir)
        k, c = cell_figures(cell_dir, "kelvor", files), cell_figures(cell_dir, "control", files)
        if k is None or c is None:
            print(f"{cell:<10} {'FAILED: ' + errors[0] if errors else 'not recorded yet'}")
            status |= 1 if errors else 0
            continue
        verdict, failed = verdict_of(k, c, errors, files)
        status |= failed
        print(f"{cell:<10} {k['points']:>6} {k['checked']:>5}/{k['planned']:<5} {k['files']:>8} {k['lost']:>5} "
              f"{k['wrong']:>5} {k['stale']:>5} {k['odd']:>4} {k['unmountable']:>7} {k['repairs']:>7}   "
              f"{c['checked']:>5} {c['lost']:>6} {len(c['losing']):>5}       {verdict}")
        for result in k["losing"][:5]:
            details.append(f"   {cell}: {describe(k['plan'], result)}: lost {', '.join(result['lost'][:5])}")
        for result in k["oddities"][:2]:
            details.append(f"   {cell}: {describe(k['plan'], result)}: {result['odd'][0]}")
        details += [f"   {cell}: {error}" for error in errors[1:]]
    print("points: flush points of the move (flushes and FUA writes); states: checked / planned; files: files")
    print("checked; lost: whole at neither end (the source side the worst a cut in the state's interval")
    print("leaves); wrong: of those, the destination name holds other bytes; stale: the destination name")
    print("holds bytes neither the source nor the file it replaces had, the source whole; odd: other bytes in")
    print("the source, unknown files, or a file the move leaves alone changed; unmount: states no checker")
    print("could repair or read; repairs: states where a checker repaired a file or a directory; control:")
    print("copy then delete, no flush: states checked, files lost, states with a loss.")
    for line in details:
        print(line)
    return status


def main():
    parser = argparse.ArgumentParser(description="Crash states of a recorded move.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("plan")
    p.add_argument("cell")
    p.add_argument("mode")
    p.add_argument("--fs", required=True)
    p.add_argument("--layout", choices=["two", "one"], required=True)
    p.add_argument("--fs-bytes", type=int, required=True)
    p.add_argument("--prefixes", type=int, default=64)
    p.add_argument("--subsets", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--batch", type=int, default=24)
    p.add_argument("--torn", action="store_true")
    p = sub.add_parser("verify")
    p.add_argument("cell")
    p.add_argument("mode")
    p = sub.add_parser("check")
    p.add_argument("cell")
    p.add_argument("mode")
    p.add_argument("batch", type=int)
    p.add_argument("work")
    p = sub.add_parser("build")
    p.add_argument("cell")
    p.add_argument("mode")
    p.add_argument("batch", type=int)
    p.add_argument("dir")
    p = sub.add_parser("judge")
    p.add_argument("cell")
    p.add_argument("mode")
    p.add_argument("batch", type=int)
    p.add_argument("dir")
    p.add_argument("sums")
    p.add_argument("work")
    p = sub.add_parser("state")
    p.add_argument("cell")
    p.add_argument("mode")
    p.add_argument("id", type=int)
    p.add_argument("image")
    p = sub.add_parser("report")
    p.add_argument("work")
    args = parser.parse_args()
    handlers = {"plan": make_plan, "verify": verify, "check": check_batch, "build": build_batch,
                "judge": judge_batch, "state": rebuild_state, "report": report}
    sys.exit(handlers[args.command](args) or 0)


if __name__ == "__main__":
    main()
