#!/usr/bin/env python3
"""Makes a tree of regular files shaped like a system's library directory.

    bench/seed-tree.py ROOT FILES [SEED]

The sizes and depths are drawn from the histograms below (counted on a
Debian /usr/lib of 72,406 files in 12,517 directories), so the same seed
gives the same names, sizes and layout on any machine.  Only the random
module's random() is used: its sequence for a seed is fixed across Python
versions, which randrange() and choice() do not promise.  The bytes are
slices of one seeded block: copying cost does not depend on them.
"""
import os
import random
import sys

# Files by bit length of the size (0 bytes, 1 byte, 2-3 bytes, ... up to
# 128-255 MiB), and by depth below the root (1 = in the root itself).
SIZE_BITS = [839, 108, 6, 52, 103, 254, 224, 506, 2735, 2547, 7271, 10754,
             12216, 9709, 8407, 6414, 4186, 2736, 1468, 773, 477, 248, 160,
             80, 70, 36, 20, 6, 1]
DEPTHS = {1: 2, 2: 1164, 3: 2448, 4: 2844, 5: 6277, 6: 14645, 7: 23840,
          8: 12205, 9: 4463, 10: 2418, 11: 1556, 12: 409, 13: 90, 14: 23,
          15: 2, 17: 12, 18: 8}
FILES_PER_DIRECTORY = 72406 / 12517


def draw(rng, weights):
    """Index drawn with the given weights."""
    point = rng.random() * sum(weights)
    for index, weight in enumerate(weights):
        point -= weight
        if point < 0:
            return index
    return len(weights) - 1


def pick(rng, items):
    return items[min(int(rng.random() * len(items)), len(items) - 1)]


def directory_at(rng, levels, depth):
    """A directory `depth` - 1 levels below the root: mostly an existing
    one, a new one as often as the histogram's directories per file."""
    if depth == 1:
        return ""
    known = levels.setdefault(depth, [])
    if known and rng.random() > 1 / FILES_PER_DIRECTORY:
        return pick(rng, known)
    parent = directory_at(rng, levels, depth - 1)
    made = os.path.join(parent, "d%d" % sum(len(v) for v in levels.values()))
    known.append(made)
    return made


def main():
    root, files = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    block = random.Random(0).getrandbits(8 << 20).to_bytes(1 << 20, "little")
    depths = sorted(DEPTHS)
    weights = [DEPTHS[d] for d in depths]
    levels = {}
    for number in range(files):
        bits = draw(rng, SIZE_BITS)
        size = 0 if bits == 0 else (1 << (bits - 1)) + int(rng.random() * (1 << (bits - 1)))
        directory = os.path.join(root, directory_at(rng, levels, depths[draw(rng, weights)]))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%d.so" % number), "wb") as out:
            offset = int(rng.random() * len(block))
            while size > 0:
                piece = block[offset:offset + size]
                out.write(piece)
                size -= len(piece)
                offset = 0


if __name__ == "__main__":
    main()
