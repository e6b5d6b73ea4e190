"""The crash states of a move: run.sh --states.

A cut at a moment tests one state of the disk; a disk that loses its power
may have written any part of what it was sent since its last flush.  So
each cell's move is recorded once, uncut, its logged disk (the
destination's; the one disk of same-ext4) behind the emulator's
blklogwrites driver, and the tracer marks.cpp writing into the same log
where each flush call returned and each name is given or deleted.  Then
replay.py rebuilds the disk as a cut could leave it at every flush point:
each prefix of the writes in flight there (PREFIXES at most) and SUBSETS
seeded random subsets, the last write of each torn; and checks each state
as the matrix checks a cut.  The control (cp then rm, no flush) is
recorded and replayed the same way; unless some of its states lose files,
the cell proves nothing.

The tree: FILES files (124; 24 for --slice) of 0 bytes to 1.5 MB: a third
in a directory a, a third in b, the rest spread over c/c0..c9 (c/c0 alone
for --slice); every fourth one (but the empty ones) is at the destination
already, older, with other bytes, and is replaced; four files at the
destination are not in the tree and must stay as they are.  The move runs
with at most NOFILE (160) open files, which makes its batches 40 files
long: 124 files are three batches of 40 and one of 4, so that both ways
of flushing a batch's data (one syncfs, or each file's fdatasync) and of
its names (one syncfs, or each directory's fsync) are taken.

Per flush point at most PREFIXES + 1 prefixes and SUBSETS subsets: a cell
has at most (flush points + 1) * (PREFIXES + 1 + SUBSETS) states.
--slice: 24 files unless FILES says otherwise (one batch in three
directories), prefixes only, each but the empty one also with its last
write torn after half its sectors (a cut while the disk wrote it: a
multi-sector record, an NTFS index block of many names, fails whole),
cell ext4 unless --cells names others.
Results: WORK/cells/CELL/MODE/results/batch-N.jsonl, one line per state;
--resume carries on where a run stopped (a recording, a plan or a batch of
states is done once), --report prints the table.  Exits 1 when kelvor lost
a file in some state, or a control lost none."""
import glob
import json
import os
import random
import shutil
import sys

import harness
from harness import Machine, fs_of, layout_of, say

NOFILE = 160
REPLAY = os.path.join(harness.HERE, "replay.py")


def replay(*args):
    """replay.py with ARGS: (status, output)."""
    return harness.run([sys.executable, REPLAY, *map(str, args)])


def make_state_disks(opts, usable_fs):
    """The tree with its manifests, the source disk (the tree, the older
    destination files in /old) and an empty destination disk of each type."""
    work, tree, spread = opts.work, os.path.join(opts.work, "tree"), 1 if opts.slice else 10
    files = opts.files
    say(f"== making the disks: {files} files")
    shutil.rmtree(tree, ignore_errors=True)
    for i in range(files):
        where = "a" if i * 3 < files else "b" if i * 3 < files * 2 else f"c/c{i % spread}"
        os.makedirs(os.path.join(tree, "old", where), exist_ok=True)
        size = 1500000 if i % 50 == 7 else random.choice(harness.SIZES)
        harness.write_tree_file(os.path.join(tree, "src", where, f"f{i}.dat"), size)
        if i % 4 == 1 and size > 0:
            harness.write_tree_file(os.path.join(tree, "old", where, f"f{i}.dat"), size)
    for i in range(4):
        harness.write_tree_file(os.path.join(tree, "old", "keep", f"k{i}.dat"), 1000)
    old = os.path.join(tree, "old")
    for name, text in (("manifest", harness.manifest(os.path.join(tree, "src"))),
                       ("old", harness.manifest(old, lambda path: not path.startswith("keep/"))),
                       ("kept", harness.manifest(old, lambda path: path.startswith("keep/")))):
        with open(os.path.join(work, name), "w") as out:
            out.write(text)
    mib = harness.disk_mib(tree) * 3 + 64
    harness.make_source(work, tree, mib)
    for fs in usable_fs:
        harness.make_empty(work, fs, {"xfs": 320, "btrfs": 160}.get(fs, mib))
    counts = [sum(1 for _ in open(os.path.join(work, name))) for name in ("manifest", "old")]
    say(f"   {counts[0]} files, {counts[1]} of them to replace, a {mib} MiB source disk")


def build_marks(work):
    status, out = harness.run(["g++", "-std=c++20", "-O2", "-Wall", "-static", "-o", os.path.join(work, "marks"),
                               os.path.join(harness.HERE, "marks.cpp")])
    if status:
        print(out)
        say("the tracer did not build")
        sys.exit(1)


def cell_failed(directory, text):
    harness.still_running()
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "error"), "w") as out:
        out.write(text + "\n")
    say(f"   {os.path.basename(directory)}: {text}")


def prepare_cell(opts, cell):
    """The cell's logged disk as the move finds it, the older files in
    place, at cells/CELL/base.img."""
    fs, layout = fs_of(cell), layout_of(cell)
    machine = Machine(opts.work, os.path.join(opts.work, "runs", f"prepare-{cell}"))
    src = machine.path("src.img")
    harness.sparse_copy(os.path.join(opts.work, "src.img"), src)
    disks, image = [f"file:{src}"], src
    if layout == "two":
        image = machine.path("dst.img")
        harness.sparse_copy(os.path.join(opts.work, f"dst-{fs}.img"), image)
        disks.append(f"file:{image}")
    machine.boot(f"powercut=prepare fs={fs} layout={layout}", disks)
    if not machine.end(600) or machine.says("POWERCUT FAIL"):
        cell_failed(os.path.join(opts.work, "cells", cell),
                    f"the older files were not put in place: {machine.last_word()}")
        return False
    os.replace(image, os.path.join(opts.work, "cells", cell, "base.img"))
    machine.remove()
    return True


def record_move(opts, cell, mode):
    """The move (or the control) once, uncut, its logged disk's log at
    cells/CELL/MODE/log, the disk it left at final.img."""
    fs, layout = fs_of(cell), layout_of(cell)
    out = os.path.join(opts.work, "cells", cell, mode)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    machine = Machine(opts.work, os.path.join(opts.work, "runs", f"{cell}-{mode}"))
    disk, log = machine.path("disk.img"), machine.path("log")
    harness.sparse_copy(os.path.join(opts.work, "cells", cell, "base.img"), disk)
    # The tracer's marks go to a sector past the file system's end.
    with open(disk, "r+b") as f:
        f.truncate(os.fstat(f.fileno()).st_size + (1 << 20))
    harness.blank_image(log, 0)
    disks = [f"log:{disk}:{log}"]
    if layout == "two":
        harness.sparse_copy(os.path.join(opts.work, "src.img"), machine.path("src.img"))
        disks.insert(0, f"file:{machine.path('src.img')}")
    machine.boot(f"powercut={mode} fs={fs} layout={layout} trace=1 nofile={NOFILE}", disks)
    if not machine.end(3600):
        return cell_failed(out, f"the recorded {mode} did not end: {machine.last_word()}")
    if mode == "kelvor" and not machine.says("POWERCUT EXIT 0"):
        shutil.copy(machine.path("console"), out)
        return cell_failed(out, f"the recorded move failed: {machine.last_word('POWERCUT EXIT')}")
    for name in ("log", "console"):
        os.replace(machine.path(name), os.path.join(out, name))
    os.replace(disk, os.path.join(out, "final.img"))
    machine.remove()


def record_cell(opts, cell):
    """What a cell's states are made from, done once."""
    directory = os.path.join(opts.work, "cells", cell)
    os.makedirs(directory, exist_ok=True)
    if not os.path.exists(os.path.join(directory, "base.img")) and not prepare_cell(opts, cell):
        return
    for mode in ("kelvor", "control"):
        if not os.path.exists(os.path.join(directory, mode, "final.img")):
            record_move(opts, cell, mode)


def plan_move(opts, cell, mode):
    """The states of a recording, planned and verified once: the number of
    batches, or None where the replay failed."""
    cell_dir = os.path.join(opts.work, "cells", cell)
    out = os.path.join(cell_dir, mode)
    if not os.path.exists(os.path.join(out, "plan.json")):
        status, text = replay("plan", cell_dir, mode, "--fs", fs_of(cell), "--layout", layout_of(cell),
                              "--fs-bytes", os.path.getsize(os.path.join(cell_dir, "base.img")),
                              "--prefixes", opts.prefixes, "--subsets", opts.subsets, "--seed", opts.seed,
                              *(["--torn"] if opts.slice else []))
        if status:
            print(text, end="")
            return None
    if not os.path.exists(os.path.join(out, "verified")):
        status, text = replay("verify", cell_dir, mode)
        if status:
            print(text, end="")
            return None
        with open(os.path.join(out, "verified"), "w") as f:
            f.write(text)
    with open(os.path.join(out, "plan.json")) as f:
        plan = json.load(f)
    return -(-len(plan["states"]) // plan["batch"])


def read_batch(opts, machine, cell, mode, batch):
    """The batch's states built in DIR/states, read by the reader machine
    and judged.  "hung" when the machine hung: now and then the guest's
    kernel leaves a reader blocked for good, which it tells on the console
    once a task has waited for 30 seconds."""
    cell_dir = os.path.join(opts.work, "cells", cell)
    states = machine.path("states")
    status, text = replay("build", cell_dir, mode, batch, states)
    if status:
        print(text, end="")
        return "failed"
    result = machine.path("result.img")
    harness.blank_image(result, 16 << 20)
    images = sorted(glob.glob(os.path.join(states, "state-*.img")))
    disks = [f"file:{result}"] + [f"state:{image}:{os.path.basename(image)[6:-4]}" for image in images]
    machine.boot(f"powercut=read fs={fs_of(cell)} sysctl.kernel.hung_task_timeout_secs=30", disks)
    machine.wait_for("POWERCUT DONE|blocked for more than", 1800)
    if machine.says("blocked for more than"):
        machine.cut()
        return "hung"
    if not machine.end(60):
        return "failed"
    status, text = replay("judge", cell_dir, mode, batch, states, result, opts.work)
    print(text, end="")
    return "failed" if status else "read"


def check_states(opts, cell, mode, batch):
    """One batch of states rebuilt and checked: by tools on the host for
    ext4 and FAT, else by the reader machine (a second one where the first
    hung)."""
    cell_dir = os.path.join(opts.work, "cells", cell)
    if fs_of(cell) in ("ext4", "vfat"):
        status, text = replay("check", cell_dir, mode, batch, opts.work)
        print(text, end="")
        if status:
            cell_failed(os.path.join(cell_dir, mode), f"batch {batch} of the states was not checked")
        return
    directory = os.path.join(opts.work, "runs", f"read-{cell}-{mode}-{batch}")
    machine = Machine(opts.work, directory)
    outcome = read_batch(opts, machine, cell, mode, batch)
    if outcome == "hung":
        say(f"   {cell} {mode}: the reader machine of batch {batch} hung, a second one reads it")
        machine = Machine(opts.work, directory)
        outcome = read_batch(opts, machine, cell, mode, batch)
    if outcome != "read":
        cell_failed(os.path.join(cell_dir, mode),
                    f"batch {batch} of the states was not read: {machine.last_word('POWERCUT|blocked')}")
    machine.remove()


def report(work):
    status, text = replay("report", work)
    print(text, end="", flush=True)
    return status


def main(opts):
    harness.check_host("python3", "g++", "debugfs")
    if opts.slice:
        opts.files, opts.subsets = opts.states_files or 24, 0
        if not opts.cells_given:
            opts.cells = ["ext4"]
    if opts.resume:
        params = harness.load_params(opts.work)
        if opts.report_only:
            return report(opts.work)
        for key in ("files", "prefixes", "subsets", "seed"):
            setattr(opts, key, params[key])
    lock = harness.take_work(opts.work)
    try:
        return run_states(opts)
    finally:
        harness.cleanup(opts.work)
        lock.close()


def run_states(opts):
    work = opts.work
    if opts.resume:
        # What failed is tried again, and says so again if it fails again.
        for error in glob.glob(os.path.join(work, "cells", "*", "error")) + \
                glob.glob(os.path.join(work, "cells", "*", "*", "error")):
            os.unlink(error)
        cells, _ = harness.usable_cells(opts.cells)
    else:
        harness.fresh_work(work)
        cells, usable_fs = harness.usable_cells(opts.cells)
        if not cells:
            harness.skip("no cell's file system can be made and checked here")
        harness.get_kelvor(work)
        build_marks(work)
        harness.make_guest(work)
        make_state_disks(opts, usable_fs)
        harness.save_params(work, {key: getattr(opts, key) for key in ("files", "prefixes", "subsets", "seed")})
    os.makedirs(os.path.join(work, "runs"), exist_ok=True)
    say(f"== recording the moves and the controls: {' '.join(cells)}, {opts.jobs} machines at a time")
    whole = harness.pool(opts.jobs, [lambda c=cell: record_cell(opts, c) for cell in cells])
    say(f"== checking the states: at most {opts.prefixes + 1} prefixes and {opts.subsets} subsets per flush point")
    tasks = []
    for cell in cells:
        for mode in ("kelvor", "control"):
            mode_dir = os.path.join(work, "cells", cell, mode)
            if not os.path.exists(os.path.join(mode_dir, "final.img")):
                continue
            count = plan_move(opts, cell, mode)
            if count is None:
                cell_failed(mode_dir, "the replay failed")
                continue
            tasks += [lambda c=cell, m=mode, b=batch: check_states(opts, c, m, b) for batch in range(count)
                      if not os.path.exists(os.path.join(mode_dir, "results", f"batch-{batch}.jsonl"))]
    whole &= harness.pool(opts.jobs, tasks)
    status = report(work)
    if not whole:
        say("the harness broke in some runs (see above)")
        status = 1
    if status == 0 and os.environ.get("POWERCUT_KEEP", "0") == "0" and not opts.resume:
        shutil.rmtree(work)
    return status
