"""The power-cut harness, started by run.sh: the power-cut matrix
(matrix.py) or, with --states, the crash states of a move (states.py).

Cells: the destination on a disk of its own formatted as ext4, xfs, btrfs,
vfat (FAT32), exfat or ntfs (ntfs-3g in the guest), the source on a second
disk (ext4, commit=1, so that its deletes become durable within a second);
and "same-ext4", source and destination on one ext4 disk.
Two models of a cut:
  page  the emulator is killed: the guest's page cache is lost, whatever the
        guest has sent to a disk stays (it is in the host's page cache);
  disk  the destination disk (the one disk of same-ext4) is served by nbdkit
        through its writeback cache, killed with the emulator: what no flush
        reached is lost too, as in a disk's volatile write cache.

  bench/powercut/run.sh [options] [CUTS [FILES]]
    CUTS              cuts per cell under the disk model (20)
    FILES             files in the tree (1500)
    --page-cuts N     cuts per cell under the page model (5)
    --control-cuts N  cuts of the control per cell and model (5, at most the cuts)
    --cells LIST      comma-separated cells (all)
    --models LIST     disk,page (both)
    --resume          carry on in the work directory: runs with a result are
                      not run again; the tree, the disks and the program are
                      the ones of the first part
    --report          print the table of the results so far, run nothing
    --slice           the bounded run of the test suite: one cut per cell
                      and model disk, 300 files, no flush measurement
    --no-flushes      skip the measurement of each file system's flushes
    --states          the crash states of a move instead of cuts (see
                      states.py): run.sh --states [options] [FILES], with
                      --cells, --resume, --report and --slice as above, and
                      --prefixes N, --subsets N, --seed N
Environment: POWERCUT_WORK (work directory, default /tmp/kelvor-powercut,
/tmp/kelvor-powercut-states for --states), POWERCUT_JOBS (machines at once),
KELVOR_BINARY (the kelvor to test, its libraries go with it, instead of a
static one built from this tree), POWERCUT_KEEP=1 (keep the work directory
of a run that passed).
Exits 77 where the emulator, its kernel, nbdkit or a static busybox are
missing; a cell whose mkfs or fsck is missing is left out and reported so."""
import os
import sys
from types import SimpleNamespace

import harness
import matrix
import states


def parse(argv):
    opts = SimpleNamespace(cuts_disk=None, cuts_page=None, cuts_control=None, files=None,
                           cells=list(harness.ALL_CELLS), cells_given=False, models=["disk", "page"], resume=False,
                           report_only=False, measure_flushes=True, slice=False, states=False, prefixes=64,
                           subsets=20, seed=1, jobs=harness.default_jobs(),
                           # The longest a check machine may read the disks: a reader that hangs
                           # on a damaged file system (kernel exFAT has been seen to) is an
                           # error of that run, and the slice must end within its test's time.
                           check_seconds=1200)
    numbers = {"--page-cuts": "cuts_page", "--control-cuts": "cuts_control", "--prefixes": "prefixes",
               "--subsets": "subsets", "--seed": "seed"}
    positional, args = [], list(argv)
    while args:
        arg = args.pop(0)
        if arg in numbers:
            setattr(opts, numbers[arg], int(args.pop(0)))
        elif arg in ("--cells", "--models"):
            setattr(opts, arg[2:], args.pop(0).split(","))
            opts.cells_given |= arg == "--cells"
        elif arg == "--resume":
            opts.resume = True
        elif arg == "--report":
            opts.report_only = opts.resume = True
        elif arg == "--slice":
            opts.cuts_disk, opts.cuts_page, opts.cuts_control, opts.files = 1, 0, 1, 300
            opts.models, opts.measure_flushes, opts.check_seconds, opts.slice = ["disk"], False, 240, True
        elif arg == "--no-flushes":
            opts.measure_flushes = False
        elif arg == "--states":
            opts.states = True
        elif arg.startswith("-"):
            print(f"unknown option {arg}")
            sys.exit(2)
        else:
            positional.append(int(arg))
    default_work = "/tmp/kelvor-powercut-states" if opts.states else "/tmp/kelvor-powercut"
    opts.work = os.environ.get("POWERCUT_WORK") or default_work
    if opts.states:
        opts.states_files = positional[0] if positional else None
        opts.files = opts.states_files or 124
    else:
        if positional:
            opts.cuts_disk = positional[0]
        if len(positional) > 1:
            opts.files = positional[1]
    return opts


def main():
    opts = parse(sys.argv[1:])
    sys.exit((states.main if opts.states else matrix.main)(opts))


if __name__ == "__main__":
    main()
