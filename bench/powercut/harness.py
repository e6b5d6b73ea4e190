"""What the power-cut matrix (matrix.py) and the crash states (states.py)
share: the cells, the work directory and its lock, the program under test,
the disks, a pool of jobs, the machines (through machine.sh, which boots
them, serves their disk caches and cuts their power) and the file systems'
checkers with the lines of theirs that are no repair."""
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
MACHINE = os.path.join(HERE, "machine.sh")
ALL_CELLS = ["ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "same-ext4"]
FILE_SYSTEMS = ALL_CELLS[:6]
SIZES = [0, 1, 100, 1000, 4096, 30000, 100000, 300000]

# The tools each file system needs on the host: its mkfs and its checker.
FS_TOOLS = {"ext4": ["mkfs.ext4", "e2fsck"], "xfs": ["mkfs.xfs", "xfs_repair"], "btrfs": ["mkfs.btrfs", "btrfs"],
            "vfat": ["mkfs.fat", "fsck.fat", "minfo"], "exfat": ["mkfs.exfat", "fsck.exfat"],
            "ntfs": ["mkntfs", "ntfsfix", "ntfs-3g", "ldd"]}
MKFS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"], "btrfs": ["mkfs.btrfs", "-q", "-f"],
        "vfat": ["mkfs.fat", "-F", "32"], "exfat": ["mkfs.exfat"], "ntfs": ["mkntfs", "-F", "-Q", "-q"]}

# The repair a reboot runs before it mounts a file system whose mount does
# not recover it: FAT and exFAT have no journal, and ntfs-3g does not
# replay NTFS's log (it refuses a $MFTMirr that differs from $MFT).
# btrfs's mount reads only the first superblock: one whose last write was
# torn is put back from its copy at 64 MiB, as its owner would.
BEFORE_MOUNT = {"vfat": ["fsck.fat", "-a", "-w"], "exfat": ["fsck.exfat", "-y"], "ntfs": ["ntfsfix"],
                "btrfs": ["btrfs", "rescue", "super-recover", "-y"]}
# The full check once a mount has replayed the journal.
AFTER_MOUNT = {"ext4": ["e2fsck", "-fy"], "xfs": ["xfs_repair", "-n", "-f"], "btrfs": ["btrfs", "check", "--readonly"]}

# What a checker says after any unclean stop of a file system without a
# journal: the marks of the stop itself, the free count, the second FAT and
# clusters that no file owns (a temporary file's data whose entry never came).
# Any other line is a repair of a file or a directory.
BENIGN = re.compile(
    r"^fsck\.fat |^exfatprogs version|^Checking |boot sector and its backup|mostly harmless|"
    r"^ *[0-9]+:[0-9a-f]+/[0-9a-f]+$|Not automatically fixing|FATs differ but appear to be intact|"
    r"Using first FAT|Dirty bit is set|not properly unmounted|Automatically removing dirty bit|"
    r"Free cluster summary wrong|Auto-correcting|Reclaimed [0-9]+ unused clusters|files, [0-9]+/[0-9]+ clusters|"
    r"^[^ ]+: clean|: files [0-9]+/[0-9]+, clusters|^Mounting volume|^Processing|^Checking the alternate|"
    r"^NTFS volume version|was processed successfully|^Going to|^Setting required flags|"
    r"All supers are valid, no need to recover")


def fs_of(cell):
    return "ext4" if cell == "same-ext4" else cell


def layout_of(cell):
    return "one" if cell == "same-ext4" else "two"


def skip(why):
    print(f"power cut test skipped: {why}", flush=True)
    sys.exit(77)


def say(text):
    print(text, flush=True)


def run(command, **kw):
    """A command's status and its output and errors in one text."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          text=True, errors="replace", **kw)
    return done.returncode, done.stdout


def now_ms():
    return int(time.monotonic() * 1000)


# ---- the host and the work directory -----------------------------------------

def check_host(*tools):
    status, out = run([MACHINE, "host"])
    if status:
        print(out, end="", flush=True)
        sys.exit(status)
    for tool in tools:
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")


def usable_cells(cells):
    """The cells whose file system this host can make and check, and those file systems."""
    usable = []
    for fs in FILE_SYSTEMS:
        missing = [tool for tool in FS_TOOLS[fs] if shutil.which(tool) is None]
        if missing:
            say(f"   {fs} left out: {missing[0]} is not installed")
        else:
            usable.append(fs)
    for cell in cells:
        if cell not in ALL_CELLS:
            say(f"unknown cell {cell}")
            sys.exit(2)
    return [cell for cell in cells if fs_of(cell) in usable], usable


# Held while a machine's process starts and when the run stops: no machine
# starts once the run is stopping, and each one that started is in its pid
# file before the stop ends them.
STARTING = threading.Lock()
stopping = False


def still_running():
    """Ends a job's thread once the run is stopping: what the stop did to a
    machine is no result."""
    if stopping:
        raise SystemExit(130)


def cleanup(work):
    """Ends the machines and servers of every run in the work directory."""
    for directory in glob.glob(os.path.join(work, "runs", "*")):
        if glob.glob(os.path.join(directory, "*.pid")):
            run([MACHINE, "cut", directory])


def take_work(work):
    """One run at a time in a work directory (a second would end the
    first's machines); its machines end with this process, a signal ends
    it at once (its jobs are in threads that no exit waits for)."""
    os.makedirs(os.path.dirname(os.path.abspath(work)), exist_ok=True)
    lock = open(work.rstrip("/") + ".lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        say(f"another run is using {work}")
        sys.exit(2)

    def stop(*_):
        global stopping
        with STARTING:
            stopping = True
        cleanup(work)
        os._exit(130)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    cleanup(work)
    shutil.rmtree(os.path.join(work, "runs"), ignore_errors=True)
    return lock


def fresh_work(work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)


def save_params(work, params):
    with open(os.path.join(work, "params.json"), "w") as out:
        json.dump(params, out)


def load_params(work):
    try:
        with open(os.path.join(work, "params.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        say(f"nothing to resume in {work}")
        sys.exit(2)


def get_kelvor(work):
    """The program under test in WORK/kelvor: KELVOR_BINARY, else a static build of this tree."""
    if os.environ.get("KELVOR_BINARY"):
        shutil.copy(os.environ["KELVOR_BINARY"], os.path.join(work, "kelvor"))
        return
    say(f"== building a static kelvor in {work}/build")
    build = os.path.join(work, "build")
    log = ""
    for command in (["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DKELVOR_STATIC=ON",
                     "-DKELVOR_TESTS=OFF"],
                    ["cmake", "--build", build, "--target", "kelvor", "-j", str(os.cpu_count())]):
        status, out = run(command)
        log += out
        if status:
            print(log)
            say("build failed")
            sys.exit(1)
    shutil.copy(os.path.join(build, "kelvor"), os.path.join(work, "kelvor"))


def same_kelvor(work):
    """Whether a resumed part tests the program of the first part."""
    binary = os.environ.get("KELVOR_BINARY")
    if not binary:
        return True
    with open(binary, "rb") as a, open(os.path.join(work, "kelvor"), "rb") as b:
        return a.read() == b.read()


def make_guest(work):
    status, out = run([MACHINE, "guest", work])
    print(out, end="", flush=True)
    if status:
        sys.exit(status)


# ---- the disks ---------------------------------------------------------------

def write_tree_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(os.urandom(size))


def manifest(root, wanted=lambda path: True):
    """'sha256  ./path' of each file below root (the wanted ones), sorted by path."""
    lines = []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.relpath(os.path.join(directory, name), root)
            if not wanted(path):
                continue
            with open(os.path.join(directory, name), "rb") as f:
                lines.append((path, hashlib.file_digest(f, "sha256").hexdigest()))
    return "".join(f"{digest}  ./{path}\n" for path, digest in sorted(lines))


def disk_mib(root):
    """What a tree takes on disk, in MiB rounded up, as du -sm counts it."""
    used = sum(os.lstat(os.path.join(d, n)).st_blocks * 512
               for d, dirs, files in os.walk(root) for n in dirs + files) + os.lstat(root).st_blocks * 512
    return -(-used // (1 << 20))


def image_mib(path):
    return os.stat(path).st_blocks * 512 // 1024 // 1024


def make_source(work, tree, mib):
    image = os.path.join(work, "src.img")
    with open(image, "wb") as out:
        out.truncate(mib << 20)
    status, out = run(["mkfs.ext4", "-q", "-F", "-d", tree, image])
    if status:
        print(out)
        say("mkfs.ext4 failed")
        sys.exit(1)
    shutil.rmtree(tree)


def make_empty(work, fs, mib):
    """The empty destination disk of a file system, WORK/dst-FS.img."""
    image = os.path.join(work, f"dst-{fs}.img")
    with open(image, "wb") as out:
        out.truncate(mib << 20)
    status, out = run(MKFS[fs] + [image])
    if status == 0 and fs == "vfat":
        status, info = run(["minfo", "-i", image, "::"])
        status = status or 'disk type="FAT32' not in info
    if status:
        print(out)
        say(f"mkfs of {fs} failed")
        sys.exit(1)


def sparse_copy(source, target):
    """A copy that keeps the holes of a disk image."""
    with open(source, "rb") as fi, open(target, "wb") as fo:
        size = os.fstat(fi.fileno()).st_size
        fo.truncate(size)
        position = 0
        while position < size:
            try:
                data = os.lseek(fi.fileno(), position, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(fi.fileno(), data, os.SEEK_HOLE)
            offset = data
            while offset < hole:
                copied = os.copy_file_range(fi.fileno(), fo.fileno(), hole - offset, offset, offset)
                if copied <= 0:
                    break
                offset += copied
            position = hole


def blank_image(path, size):
    with open(path, "wb") as out:
        out.truncate(size)


# ---- the pool ----------------------------------------------------------------

def pool(jobs, tasks):
    """Runs the tasks (functions of no arguments) in order, JOBS at a time.
    False if one of them broke."""
    pending, lock, broke = list(tasks), threading.Lock(), []

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                task = pending.pop(0)
            try:
                task()
            except Exception:
                traceback.print_exc()
                broke.append(task)
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(jobs, len(pending)))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return not broke


def default_jobs():
    if os.environ.get("POWERCUT_JOBS"):
        return int(os.environ["POWERCUT_JOBS"])
    return min(8, (os.cpu_count() + 1) // 2)


# ---- a machine ---------------------------------------------------------------

class Machine:
    """The run directory of one machine at a time: its emulator, the cache
    servers of its disks, its console."""

    def __init__(self, work, directory, fresh=True):
        self.work, self.dir, self.processes, self.qemu = work, directory, [], None
        self.begun = self.boot_ms = None  # a move's start (the host's clock, ms) and its boot's length
        if fresh:
            shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _start(self, pidfile, command):
        with STARTING:
            still_running()
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
            with open(self.path(pidfile), "w") as out:
                out.write(f"{process.pid}\n")
        self.processes.append(process)
        return process

    def cache(self, name, image):
        """Serves IMAGE at DIR/NAME.sock through a writeback cache; its disk for boot."""
        process = self._start(f"{name}.nbdkit.pid", [MACHINE, "cache", self.dir, name, image])
        socket = self.path(f"{name}.sock")
        for _ in range(200):
            if os.path.exists(socket):
                return f"nbd:{socket}"
            if process.poll() is not None:
                break
            time.sleep(0.05)
        return None

    def boot(self, append, disks):
        self.qemu = self._start("qemu.pid", [MACHINE, "boot", self.work, self.dir, append] + disks)

    def console(self):
        try:
            with open(self.path("console"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def says(self, pattern):
        return re.search(pattern, self.console(), re.M) is not None

    def last_word(self, pattern="POWERCUT"):
        """The console's last line that matches."""
        lines = [line for line in self.console().splitlines() if re.search(pattern, line)]
        return lines[-1] if lines else ""

    def wait_for(self, pattern, seconds):
        """Until the console shows PATTERN or the machine stops."""
        deadline = time.monotonic() + seconds
        while not self.says(pattern):
            if self.qemu.poll() is not None:
                return self.says(pattern)
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True

    def cut(self):
        """The power goes: the disks' cache servers and the emulator die at once."""
        run([MACHINE, "cut", self.dir])
        for process in self.processes:
            process.wait()
        for pidfile in glob.glob(self.path("*.pid")):
            os.unlink(pidfile)
        self.processes = []

    def end(self, seconds):
        """Waits for the machine to power off, then ends its cache servers
        (a clean shutdown has flushed them).  Whether it said it was done."""
        found = self.wait_for("POWERCUT DONE", seconds)
        try:
            self.qemu.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.cut()
        return found

    def remove(self):
        if self.processes:
            self.cut()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the checkers --------------------------------------------------------------

def unexplained(output):
    """Whether a checker's output has a line that is no mark of an unclean stop."""
    return any(not BENIGN.search(line) for line in output.splitlines())


def repair_before_mount(fs, image):
    """(status, output) of the repair a reboot runs first, None where the mount recovers the file system."""
    if fs not in BEFORE_MOUNT:
        return None
    return run(BEFORE_MOUNT[fs] + [image])


def check_after_mount(fs, image):
    """(status, output) of the full check once a mount has replayed the journal, None where there is none."""
    if fs not in AFTER_MOUNT:
        return None
    return run(AFTER_MOUNT[fs] + [image])
