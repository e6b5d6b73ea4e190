"""The power-cut matrix: kelvor moves a tree inside a small virtual machine,
the machine loses its power at a moment inside the move, and the disks are
checked: every original file must be complete in the source or in the
destination, and no destination name may hold other bytes while its source
is gone.

Each cell and model is timed by an uncut move first; its cuts fall at
uniformly spread moments inside that length (a move that ends before its
cut does not count: it is run again, its moment scaled to that move's
length, three times at most, and reported).  A control moves the same tree
by cp and rm with no flush, cut in the second half of its move; unless it
loses files under the same model, the cell proves nothing and is marked so.
A self-test of each model comes first: a flushed write survives a cut, a
write in the guest's page cache does not, and a write the disk received
without a flush survives the page model only.

Results: WORK/results/runs.jsonl, one line per run (the last line of a run
holds): "run" its name (CELL-MODEL-MODE-N, N = full for the uncut move,
selftest-MODEL, flushes-FS), its figures or "error"; a "span" line is a
cell's move length as later cuts take it.  Beside it, the console of each
uncut move and of each failed run, and a checker's output where it repaired
something."""
import hashlib
import json
import os
import random
import re
import shutil
import threading
import time

import harness
from harness import Machine, fs_of, layout_of, now_ms, say

FAULT = re.compile(r"^(LOST|WRONG|STALE|ODD)")


class Results:
    """WORK/results/runs.jsonl, read back by name; a line cut short by a
    stopped run is no result."""

    def __init__(self, directory):
        self.dir, self.path, self.lock, self.runs, self.spans = directory, os.path.join(directory, "runs.jsonl"), \
            threading.Lock(), {}, {}
        os.makedirs(directory, exist_ok=True)
        if os.path.exists(self.path):
            with open(self.path) as f:
                for line in f:
                    try:
                        self._note(json.loads(line))
                    except ValueError:
                        pass

    def _note(self, record):
        if "span" in record:
            self.spans[record["span"]] = record["ms"]
        else:
            self.runs[record["run"]] = record

    def add(self, record):
        harness.still_running()
        with self.lock, open(self.path, "a") as out:
            out.write(json.dumps(record) + "\n")
            self._note(record)

    def get(self, name):
        return self.runs.get(name)

    def file(self, name):
        return os.path.join(self.dir, name)


def cuts_of(opts, model, mode):
    """How many cuts a model and mode get."""
    n = opts.cuts_disk if model == "disk" else opts.cuts_page
    return min(n, opts.cuts_control) if mode == "control" else n


def result_text(record):
    if "error" in record:
        return "error " + record["error"]
    return " ".join(f"{key} {value}" for key, value in record.items() if key not in ("run", "faults"))


# ---- the disks -------------------------------------------------------------------

def make_disks(opts, usable_fs):
    """The source disk: a tree of varied sizes, from empty to a few MiB, with
    a manifest of its checksums; and an empty destination disk of each type."""
    work, tree = opts.work, os.path.join(opts.work, "tree")
    say(f"== making the disks: {opts.files} files")
    shutil.rmtree(tree, ignore_errors=True)
    for i in range(opts.files):
        size = 3000000 if i % 300 == 7 else random.choice(harness.SIZES)
        harness.write_tree_file(os.path.join(tree, "src", f"d{i % 20}", f"e{i % 3}", f"f{i}.dat"), size)
    with open(os.path.join(work, "manifest"), "w") as out:
        out.write(harness.manifest(os.path.join(tree, "src")))
    mib = max(512, harness.disk_mib(tree) * 5 // 2 + 64)
    harness.make_source(work, tree, mib)
    for fs in usable_fs:
        harness.make_empty(work, fs, mib)
    say(f"   {manifest_count(work)} files, {harness.image_mib(os.path.join(work, 'src.img'))} MiB of a {mib} MiB"
        " source disk")


def manifest_count(work):
    with open(os.path.join(work, "manifest")) as f:
        return sum(1 for _ in f)


def load_manifest(path):
    with open(path) as f:
        return [tuple(line.split()[:2]) for line in f if line.strip()]


# ---- checking the disks after a cut -------------------------------------------------

def fsck_before(machine, fs, log):
    """The repair run before anything mounts a file system whose mount does
    not recover it; 1 if it repaired a file or a directory."""
    done = harness.repair_before_mount(fs, machine.path("dst.img"))
    if done is None:
        return 0
    status, out = done
    log.append(out + f"{fs} before mount: status {status}\n")
    return int(harness.unexplained(out))


def fsck_after(machine, fs, image, log):
    """The full check once the guest's mount has replayed the journal; 1 if it found or repaired something."""
    done = harness.check_after_mount(fs, machine.path(image))
    if done is None:
        return 0
    status, out = done
    log.append(out + f"{fs} after mount ({image}): status {status}\n")
    return int(status != 0)


def compare(sums_text, manifest):
    """The faults of the trees the check machine read against the manifest:
    LOST, complete at neither end; of these WRONG, the destination name holds
    other bytes.  Not losses: STALE, the destination name holds other bytes
    while the source is complete; ODD, other bytes in the source while the
    destination is complete, or a file the tree never had.  And a MOVED line
    for each file complete at the destination alone."""
    trees, temporary, part = {"src": {}, "dst": {}}, 0, None
    for line in sums_text.splitlines():
        words = line.split()
        if words and words[0] == "==":
            part = words[1] if len(words) > 1 else ""
        elif part in trees and len(words) >= 2:
            trees[part][words[1]] = words[0]
        elif part == "temporary":
            temporary += 1
    src, dst, faults = trees["src"], trees["dst"], []
    for digest, path in manifest:
        at_source, at_dest = src.get(path) == digest, dst.get(path) == digest
        if not at_source and not at_dest:
            faults.append(("WRONG " if path in dst else "LOST ") + path)
        elif path in dst and not at_dest:
            faults.append("STALE " + path)
        elif path in src and not at_source:
            faults.append("ODD source holds other bytes, destination complete: " + path)
        if at_dest and path not in src:
            faults.append("MOVED")
    known = {path for _, path in manifest}
    faults += [f"ODD unknown file in the source: {path}" for path in sorted(set(src) - known)]
    faults += [f"ODD unknown file at the destination: {path}" for path in sorted(set(dst) - known)]
    return faults + ["TEMPORARY"] * temporary


def check(opts, machine, cell):
    """Repairs the disks as a reboot would, reads both trees in a machine of
    their own, and compares them with the manifest: the figures "lost",
    "wrong", "stale", "odd", "temporary", "repairs", "moved" and the faults,
    or "error".  The checkers' output goes to DIR/fsck."""
    fs, layout, log, repairs = fs_of(cell), layout_of(cell), [], 0
    for socket in os.listdir(machine.dir):
        if socket.endswith(".sock"):
            os.unlink(machine.path(socket))
    harness.blank_image(machine.path("result.img"), 16 << 20)
    disks = [f"file:{machine.path('src.img')}"]
    if layout == "two":
        repairs += fsck_before(machine, fs, log)
        disks.append(f"file:{machine.path('dst.img')}")
    os.replace(machine.path("console"), machine.path("console.move"))
    machine.boot(f"powercut=check fs={fs} layout={layout}", disks + [f"file:{machine.path('result.img')}"])
    ended = machine.end(opts.check_seconds)
    with open(machine.path("result.img"), "rb") as f:
        sums = f.read().replace(b"\0", b"").decode("utf-8", "replace")
    if not ended or not re.search(r"^== end", sums, re.M):
        return {"error": f"the check did not finish: {machine.last_word()}"}
    with open(machine.path("sums"), "w") as out:
        out.write(sums)
    repairs += fsck_after(machine, "ext4", "src.img", log)
    if layout == "two":
        repairs += fsck_after(machine, fs, "dst.img", log)
    with open(machine.path("fsck"), "w") as out:
        out.write("".join(log))
    faults = compare(sums, load_manifest(os.path.join(opts.work, "manifest")))
    figures = {kind.lower(): sum(1 for fault in faults if fault.split(" ")[0] == kind)
               for kind in ("LOST", "WRONG", "STALE", "ODD", "TEMPORARY", "MOVED")}
    faults = [fault for fault in faults if fault != "MOVED"]
    with open(machine.path("faults"), "w") as out:
        out.write("".join(fault + "\n" for fault in faults))
    return {"lost": figures["lost"] + figures["wrong"], "wrong": figures["wrong"], "stale": figures["stale"],
            "odd": figures["odd"], "temporary": figures["temporary"], "repairs": repairs, "moved": figures["moved"],
            "faults": faults}


# ---- one run -------------------------------------------------------------------

def prepare(opts, machine, cell, model):
    """Fresh disks for a run, their list for boot; under the disk model the
    disk behind the cache is the destination's (the one disk of same-ext4).
    None where the cache did not start."""
    src = machine.path("src.img")
    harness.sparse_copy(os.path.join(opts.work, "src.img"), src)
    if layout_of(cell) == "one":
        return [machine.cache("src", src) if model == "disk" else f"file:{src}"]
    dst = machine.path("dst.img")
    harness.sparse_copy(os.path.join(opts.work, f"dst-{fs_of(cell)}.img"), dst)
    return [f"file:{src}", machine.cache("dst", dst) if model == "disk" else f"file:{dst}"]


def start_move(opts, directory, cell, model, mode):
    """Fresh disks, the machine booted and the move begun (the machine's
    begun: the host's time of its start, boot_ms: how long the boot took);
    the machine, and the reason where that failed."""
    machine = Machine(opts.work, directory)
    disks = prepare(opts, machine, cell, model)
    if None in disks:
        return machine, "nbdkit did not start"
    started = now_ms()
    machine.boot(f"powercut={mode} fs={fs_of(cell)} layout={layout_of(cell)}", disks)
    if not machine.wait_for("POWERCUT MOVING", 300):
        machine.cut()
        return machine, f"the move never began: {machine.last_word()}"
    machine.begun = now_ms()
    machine.boot_ms = machine.begun - started
    return machine, None


def cut_at(machine, delay):
    """Cuts the power DELAY ms after the move began, unless the move ends
    first.  Whether the cut came inside the move, and the move's length
    then."""
    deadline = machine.begun + delay
    while now_ms() < deadline:
        if machine.says("POWERCUT EXIT"):
            ended = now_ms() - machine.begun
            machine.cut()
            return False, ended
        time.sleep(0.02)
    machine.cut()
    return not machine.says("POWERCUT EXIT"), now_ms() - machine.begun


def fail_run(results, machine, name, failure):
    results.add({"run": name, "error": failure})
    if os.path.exists(machine.path("console")):
        shutil.copy(machine.path("console"), results.file(f"{name}.console"))
    machine.remove()


def keep(opts, machine, name):
    """Keeps what a faulty kelvor run left, the first image of each cell and model as well."""
    kept = os.path.join(opts.work, "kept", name)
    os.makedirs(kept, exist_ok=True)
    for what in ("faults", "console.move", "console", "fsck", "sums"):
        if os.path.exists(machine.path(what)):
            shutil.copy(machine.path(what), kept)
    images = os.path.join(opts.work, "kept", name.rsplit("-", 1)[0] + ".images")
    try:
        os.mkdir(images)
    except FileExistsError:
        return
    for image in os.listdir(machine.dir):
        if image.endswith(".img"):
            shutil.move(machine.path(image), images)


def uncut_move(opts, results, directory, name, cell, model, mode):
    """A move that must move every file and gives the move's length."""
    machine, failure = start_move(opts, directory, cell, model, mode)
    if failure:
        return fail_run(results, machine, name, failure)
    if not machine.wait_for("POWERCUT EXIT", 3600):
        machine.cut()
        return fail_run(results, machine, name, "the move did not end")
    length = now_ms() - machine.begun
    machine.end(600)
    return machine, {"delay": 0, "after": 0, "length": length}


def cut_move(opts, results, directory, name, cell, model, mode, n):
    """A move cut at a moment inside it.  Stratified: cut n of count falls in
    the n-th equal part of the span, the second half of the move for the
    control."""
    key = f"{cell}-{model}-{mode}"
    length = results.spans.get(key) or results.get(f"{key}-full")["length"]
    count = cuts_of(opts, model, mode)
    span = length // 2 if mode == "control" else length
    delay = (length - span) + span * ((n - 1) * 1000 + random.randrange(1000)) // (count * 1000)
    # A move that ends before its cut does not count: it is run again, the
    # moment scaled to the length this move had, three times at most.
    for attempt in range(1, 4):
        machine, failure = start_move(opts, directory, cell, model, mode)
        if failure:
            return fail_run(results, machine, name, failure)
        inside, ended = cut_at(machine, delay)
        if inside:
            return machine, {"delay": delay, "after": attempt - 1}
        if attempt == 3:
            results.add({"run": name, "lost": 0, "wrong": 0, "stale": 0, "odd": 0, "temporary": 0, "repairs": 0,
                         "moved": 0, "inside": 0, "delay": delay, "boot": machine.boot_ms, "after": attempt,
                         "exit": "ended"})
            return machine.remove()
        delay = delay * ended // length * 95 // 100
        # Moves shorter than the uncut one: the later cuts take the mean of
        # the two lengths as the move's.
        results.add({"span": key, "ms": (length + ended) // 2})


def run_move(opts, results, cell, model, mode, n):
    """One run, cut at a moment inside the move, or (n = full) uncut; its
    result goes to the results as CELL-MODEL-MODE-N."""
    name = f"{cell}-{model}-{mode}-{n}"
    directory = os.path.join(opts.work, "runs", name)
    if n == "full":
        ran = uncut_move(opts, results, directory, name, cell, model, mode)
    else:
        ran = cut_move(opts, results, directory, name, cell, model, mode, n)
    if ran is None:
        return
    machine, figures = ran
    outcome = check(opts, machine, cell)
    if "error" in outcome:
        return fail_run(results, machine, name, outcome["error"])
    with open(machine.path("console.move"), errors="replace") as f:
        status = re.search(r"POWERCUT EXIT ([0-9]*)", f.read())
    record = {"run": name, **outcome, "inside": 1, "delay": figures["delay"], "boot": machine.boot_ms,
              "after": figures["after"], "exit": status.group(1) if status else ""}
    if n == "full":
        shutil.copy(machine.path("console.move"), results.file(f"{name}.console"))
        record["length"] = figures["length"]
    if mode == "kelvor" and any(FAULT.match(fault) for fault in outcome["faults"]):
        keep(opts, machine, name)
    with open(machine.path("fsck")) as f:
        fsck = f.read()
    if outcome["repairs"] or re.search(r"status [1-9]", fsck):
        shutil.copy(machine.path("fsck"), results.file(f"{name}.fsck"))
    results.add(record)
    machine.remove()


def selftest(opts, results, model):
    """The flushed write must survive a cut; the cached one must not; the
    one sent without a flush must survive the page model only."""
    name = f"selftest-{model}"
    machine = Machine(opts.work, os.path.join(opts.work, "runs", name))
    token = os.urandom(6).hex()
    harness.blank_image(machine.path("src.img"), 1 << 20)
    harness.blank_image(machine.path("dst.img"), 8 << 20)
    disk = machine.cache("dst", machine.path("dst.img")) if model == "disk" else f"file:{machine.path('dst.img')}"
    if disk is None:
        machine.cut()
        return results.add({"run": name, "outcome": "error", "text": "nbdkit did not start"})
    machine.boot(f"powercut=selftest token={token}", [f"file:{machine.path('src.img')}", disk])
    if not machine.wait_for("POWERCUT WRITTEN", 300):
        machine.cut()
        return results.add({"run": name, "outcome": "error", "text": "the self-test did not write"})
    time.sleep(1)
    machine.cut()
    with open(machine.path("dst.img"), "rb") as image:
        def block(number):
            image.seek(number * 4096)
            return image.read(4096).replace(b"\0", b"").decode("ascii", "replace")
        got = " ".join(f"{what} {'kept' if block(at) == f'{what.upper()}-{token}' else 'lost'}"
                       for what, at in (("flushed", 0), ("sent", 256), ("cached", 512)))
    want = f"flushed kept sent {'kept' if model == 'page' else 'lost'} cached lost"
    if got == want:
        results.add({"run": name, "outcome": "ok", "text": got})
    else:
        results.add({"run": name, "outcome": "bad", "text": f"{got} (expected {want})"})
    machine.remove()


def flush_counts(opts, results, fs):
    """The flushes that reach the destination disk for each way of syncing,
    read from the guest's counter of the disk."""
    name = f"flushes-{fs}"
    machine = Machine(opts.work, os.path.join(opts.work, "runs", name))
    harness.blank_image(machine.path("src.img"), 1 << 20)
    harness.sparse_copy(os.path.join(opts.work, f"dst-{fs}.img"), machine.path("dst.img"))
    machine.boot(f"powercut=flushes fs={fs}", [f"file:{machine.path('src.img')}", f"file:{machine.path('dst.img')}"])
    machine.end(300)
    lines = [line.split("POWERCUT FLUSHES ", 1)[1] for line in machine.console().splitlines()
             if "POWERCUT FLUSHES" in line]
    results.add({"run": name, "lines": lines or [line for line in machine.console().splitlines()
                                                 if "POWERCUT" in line]})
    machine.remove()


# ---- the report ------------------------------------------------------------------

def sum_results(opts, results, cell, model, mode):
    """The figures of a cell's cuts of one model and mode."""
    s = dict.fromkeys(("inside", "lost", "wrong", "repairs", "odd", "errors", "after", "hit", "stale"), 0)
    s["planned"] = cuts_of(opts, model, mode)
    for n in range(1, s["planned"] + 1):
        r = results.get(f"{cell}-{model}-{mode}-{n}")
        if r is None:
            continue
        if "error" in r:
            s["errors"] += 1
            continue
        s["after"] += r["after"]
        if r["inside"] == 0:
            continue
        s["inside"] += 1
        for key in ("lost", "wrong", "odd", "stale"):
            s[key] += r[key]
        s["repairs"] += r["repairs"] > 0
        s["hit"] += r["lost"] > 0
    return s


def verdict_of(opts, results, cell, model, total, k, c):
    """A cell and model's verdict and whether it fails the matrix."""
    f = results.get(f"{cell}-{model}-kelvor-full")
    if f is None:
        verdict = "no uncut move yet"
    elif "error" in f or f["moved"] != total or f["exit"] != "0" or f["temporary"] or f["odd"] or f["stale"]:
        verdict = f"UNCUT MOVE FAILED: {result_text(f)[:80]}"
    elif k["lost"] + k["wrong"] > 0:
        verdict = f"KELVOR LOST FILES in {k['hit']} cuts"
    elif c["inside"] > 0 and c["lost"] + c["wrong"] == 0:
        verdict = "control lost nothing: proves nothing"
    elif k["inside"] < k["planned"] or c["inside"] < c["planned"]:
        verdict = "incomplete"
    else:
        verdict = "ok"
    failed = not verdict.startswith(("ok", "incomplete"))
    # The slice's one cut of a control may miss what the control leaves
    # unflushed: it says so, but only the whole matrix fails on it.
    if verdict.startswith("control lost nothing") and opts.slice:
        failed = False
    if k["errors"] or c["errors"]:
        verdict += f" ({k['errors'] + c['errors']} runs failed)"
    if k["after"] + c["after"]:
        verdict += f" ({k['after'] + c['after']} cuts came after the end, run again)"
    return verdict, failed


def report(opts, results):
    total = manifest_count(opts.work)
    with open(os.path.join(opts.work, "kelvor"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    say(f"\n== power-cut matrix: {total} files a run, kelvor {digest}")
    for model in ("disk", "page"):
        r = results.get(f"selftest-{model}")
        if r:
            say(f"   self-test of the {model} model: {r['outcome']} {r['text']}")
    row = "{:<10} {:<5} {:>8} {:>7} {:>6} {:>6} {:>8} {:>6} {:>5} {:>6}   {:<22} {}"
    say(row.format("cell", "model", "cuts", "files", "lost", "wrong", "repairs", "stale", "odd", "length",
                   "control cuts/lost/wrong", "verdict"))
    status = 0
    for cell in harness.ALL_CELLS:
        for model in ("disk", "page"):
            if not results.get(f"{cell}-{model}-kelvor-full") and not results.get(f"{cell}-{model}-kelvor-1"):
                continue
            k = sum_results(opts, results, cell, model, "kelvor")
            c = sum_results(opts, results, cell, model, "control")
            verdict, failed = verdict_of(opts, results, cell, model, total, k, c)
            status |= failed
            length = (results.get(f"{cell}-{model}-kelvor-full") or {}).get("length", "?")
            say(row.format(cell, model, f"{k['inside']:>4}/{k['planned']:<3}", k["inside"] * total, k["lost"],
                           k["wrong"], k["repairs"], k["stale"], k["odd"], length,
                           f"{c['inside']}/{c['planned']} {c['lost']} {c['wrong']}", verdict))
    say("cuts: inside the move / planned; files: files checked; lost: complete nowhere; wrong: of those,\n"
        "the destination name holds other bytes; repairs: cuts after which a checker repaired or found a fault\n"
        "in a file or directory (not the marks of an unclean stop, free counts or orphaned clusters);\n"
        "stale: the destination name holds other bytes while the source is complete; odd: other bytes in\n"
        "the source while the destination is complete, or unknown files; length: uncut move, ms;\n"
        "control: cuts inside its move, lost, wrong.")
    for fs in harness.FILE_SYSTEMS:
        r = results.get(f"flushes-{fs}")
        if r:
            counts = [line.split() for line in r["lines"]]
            say(f"   flushes that reached the disk, {fs}:  "
                + ", ".join(f"{w[1]}={w[2]}" for w in counts if len(w) == 3)
                + "".join(f"\n{' '.join(w)}" for w in counts if len(w) != 3))
    cut_details(results)
    return status


def cut_details(results):
    """Each cut where kelvor left a file at fault, and each run that failed."""
    for mode in ("kelvor", "control"):
        for name in sorted(name for name in results.runs if f"-{mode}-" in name):
            r = results.get(name)
            if "error" in r:
                say(f"   {name} failed: {r['error']}")
                continue
            if mode == "control" and not name.endswith("-full"):
                continue
            if r["lost"] + r["odd"] + r["stale"] > 0:
                example = next((fault for fault in r.get("faults", []) if FAULT.match(fault)), "")
                say(f"   {name}: cut {r['delay']} ms after the move began: {r['lost']} lost, {r['wrong']} wrong,"
                    f" {r['stale']} stale, {r['odd']} odd, e.g. {example}")


# ---- the run ---------------------------------------------------------------------

def main(opts):
    harness.check_host()
    if opts.resume:
        params = harness.load_params(opts.work)
        for key in ("cuts_disk", "cuts_page", "cuts_control"):
            if getattr(opts, key) is None:
                setattr(opts, key, params[key])
        opts.files = params["files"]
        if opts.report_only:
            return report(opts, Results(os.path.join(opts.work, "results")))
    for key, default in (("cuts_disk", 20), ("cuts_page", 5), ("cuts_control", 5), ("files", 1500)):
        if getattr(opts, key) is None:
            setattr(opts, key, default)
    lock = harness.take_work(opts.work)
    try:
        return run_matrix(opts)
    finally:
        harness.cleanup(opts.work)
        lock.close()


def run_matrix(opts):
    work = opts.work
    if opts.resume:
        if not harness.same_kelvor(work):
            say("KELVOR_BINARY differs from the program of the first part; use a fresh POWERCUT_WORK")
            return 2
        cells, usable_fs = harness.usable_cells(opts.cells)
        for cell in cells:
            if layout_of(cell) == "two" and not os.path.exists(os.path.join(work, f"dst-{fs_of(cell)}.img")):
                say(f"no empty {fs_of(cell)} disk in {work}: start a fresh work directory")
                return 2
    else:
        harness.fresh_work(work)
        cells, usable_fs = harness.usable_cells(opts.cells)
        harness.get_kelvor(work)
        harness.make_guest(work)
        make_disks(opts, usable_fs)
        harness.save_params(work, {key: getattr(opts, key) for key in ("files", "cuts_disk", "cuts_page",
                                                                        "cuts_control")})
    results = Results(os.path.join(work, "results"))
    os.makedirs(os.path.join(work, "runs"), exist_ok=True)
    say(f"== self-tests, flushes and uncut moves: {len(cells)} cells, models {' '.join(opts.models)},"
        f" {opts.jobs} machines at a time")
    tasks = [lambda m=model: selftest(opts, results, m) for model in opts.models
             if not results.get(f"selftest-{model}")]
    if opts.measure_flushes:
        tasks += [lambda fs=fs: flush_counts(opts, results, fs) for fs in usable_fs
                  if not results.get(f"flushes-{fs}")]
    tasks += [lambda c=cell, m=model, o=mode: run_move(opts, results, c, m, o, "full")
              for cell in cells for model in opts.models for mode in ("kelvor", "control")
              if not results.get(f"{cell}-{model}-{mode}-full")]
    whole = harness.pool(opts.jobs, tasks)
    for model in opts.models:
        r = results.get(f"selftest-{model}")
        say(f"   self-test of the {model} model: {r['outcome']} {r['text']}" if r else
            f"   self-test of the {model} model: none")
        if not r or r["outcome"] != "ok":
            say("the self-test failed: this harness does not model a cut")
            return 1
    say(f"== cuts: disk model {opts.cuts_disk}, page model {opts.cuts_page} per cell, control at most"
        f" {opts.cuts_control}")
    most = max(cuts_of(opts, model, mode) for model in opts.models for mode in ("kelvor", "control"))
    tasks = [lambda c=cell, m=model, o=mode, n=n: run_move(opts, results, c, m, o, n)
             for n in range(1, most + 1) for cell in cells for model in opts.models for mode in ("kelvor", "control")
             if n <= cuts_of(opts, model, mode) and (results.get(f"{cell}-{model}-{mode}-full") or {}).get("length")
             and not results.get(f"{cell}-{model}-{mode}-{n}")]
    whole &= harness.pool(opts.jobs, tasks)
    status = report(opts, results)
    if os.path.isdir(os.path.join(work, "kept")):
        say(f"kelvor left files at fault; faults, consoles, sums and the first image of each cell are in {work}/kept")
    if not whole:
        say("the harness broke in some runs (see above)")
        status = 1
    if status == 0 and os.environ.get("POWERCUT_KEEP", "0") == "0" and not opts.resume:
        shutil.rmtree(work)
    return status
