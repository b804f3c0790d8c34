"""Sections of tile-compressed images: `vexlo.open(p)[1].section[key]` against fitsio's read of
the same section, against vexlo's whole decode (`vexlo.open(p)[1].data`) and against a floor
(vexlo's section of the same image stored uncompressed), on every core and on one core.

    python bench/section_compressed.py [--side N] [--repeat R]

Every file is an N x N image written by fitsio (int32 unless the row says float32, which
fitsio quantises with subtractive dither); tiles of 100 x 100 pixels, or one image row per tile
("row tiles"). Each figure is the best of R runs of a fresh open plus the read, files in the
page cache. The last column is the peak memory a child process gains by the section read
(VmHWM after the read less VmHWM before it, the file opened in between).

A second table cuts the same 2 x 5 stamp again and again out of one open file (`s =
f[1].section; s[key]` over and over, fitsio's HDU object indexed likewise), as a program cutting
many stamps does: the best of R runs of the median of C calls, against fitsio and against the
floor of the same stamp of the image stored uncompressed. Its images are int16 of one tile (251
x 173 and 1024 x 1024 pixels, NAXIS1 first), the 100 x 100 tiles of the first table, and int32
images of large tiles: one of 16 MiB (2048 x 2048), two of 8 MiB (2048 x 1024 each), two of
exactly 4 MiB (2048 x 512) and one of 64 MiB (4096 x 4096), the stamp cut from one tile or from
two in turn ("in turn": the two stamps alternate, each figure the time of one stamp). The rows
of large tiles make at most 21 calls a run, since fitsio decodes a 64 MiB tile each time.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import vexlo

from rawfits import best_of, pin_to_one_core, status_bytes

try:
    import fitsio
except ImportError:
    fitsio = None


# label: (file, key as text); the key is NumPy order (rows first).
def cases(side):
    mid = side // 4
    small = f"{mid + 10}:{mid + 12}, {2 * mid + 10}:{2 * mid + 15}"
    block = f"{mid - 50}:{mid + 250}, {2 * mid - 50}:{2 * mid + 250}"
    return {
        "RICE_1 100x100 tiles, 2 x 5 pixels": ("rice-block", small),
        "RICE_1 100x100 tiles, 300 x 300 across borders": ("rice-block", block),
        "RICE_1 100x100 tiles, one row": ("rice-block", f"{mid + 10}, :"),
        "RICE_1 100x100 tiles, half the image": ("rice-block", f"{mid}:{3 * mid}, :"),
        "RICE_1 100x100 tiles, every 100th pixel": ("rice-block", "::100, ::100"),
        "RICE_1 row tiles, 2 x 5 pixels": ("rice-rows", small),
        "RICE_1 row tiles, 300 x 300": ("rice-rows", block),
        "GZIP_2 100x100 tiles, 2 x 5 pixels": ("gzip2-block", small),
        "HCOMPRESS_1 100x100 tiles, 2 x 5 pixels": ("hcomp-block", small),
        "float32 RICE_1 100x100 tiles, 2 x 5 pixels": ("float-block", small),
        "float32 RICE_1 100x100 tiles, 300 x 300": ("float-block", block),
    }


# label: (file, keys as text, cut in turn) of the stamps cut again; files named "one-..." are one
# tile, "big-..." the large tiles.
def repeated_cases(side):
    mid = side // 4
    stamp = "100:102, 50:55"
    return {
        "GZIP_2 one tile 251 x 173": ("one-gzip2-small", [stamp]),
        "HCOMPRESS_1 one tile 251 x 173": ("one-hcomp-small", [stamp]),
        "RICE_1 one tile 1024 x 1024": ("one-rice-large", [stamp]),
        "HCOMPRESS_1 one tile 1024 x 1024": ("one-hcomp-large", [stamp]),
        "RICE_1 100x100 tiles": ("rice-block",
                                 [f"{mid + 10}:{mid + 12}, {2 * mid + 10}:{2 * mid + 15}"]),
        "RICE_1 one 16 MiB tile": ("big-16", [stamp]),
        "RICE_1 two 8 MiB tiles, one of them": ("big-8x2", [stamp]),
        "RICE_1 two 8 MiB tiles, in turn": ("big-8x2", [stamp, "1100:1102, 50:55"]),
        "RICE_1 two 4 MiB tiles, one of them": ("big-4x2", [stamp]),
        "RICE_1 two 4 MiB tiles, in turn": ("big-4x2", [stamp, "600:602, 50:55"]),
        "RICE_1 one 64 MiB tile": ("big-64", [stamp]),
    }


# The int32 images of large tiles: name: (rows, columns, tile rows); a tile is a whole number
# of image rows.
BIG = {"big-16": (2048, 2048, 2048), "big-8x2": (2048, 2048, 1024),
       "big-4x2": (1024, 2048, 512), "big-64": (4096, 4096, 4096)}


def key_of(text):
    def item(part):
        part = part.strip()
        if ":" not in part:
            return int(part)
        return slice(*[int(p) if p else None for p in part.split(":")])

    return tuple(item(p) for p in text.split(","))


def images(side):
    rng = np.random.default_rng(11)
    y = np.arange(side, dtype=np.float32)[:, None]
    x = np.arange(side, dtype=np.float32)[None, :]
    sky = 1000 + 300 * np.exp(-((x - side / 2) ** 2 + (y - side / 3) ** 2) / (side * side / 10))
    noisy = sky + rng.normal(0, 20, (side, side)).astype(np.float32)
    return noisy.astype(np.int32), noisy.astype(np.float32)


def prepare(tmp, side):
    ints, floats = images(side)
    block = [100, 100]
    rows = [1, side]
    files = {
        "rice-block": (ints, "RICE_1", block),
        "rice-rows": (ints, "RICE_1", rows),
        "gzip2-block": (ints, "GZIP_2", block),
        "hcomp-block": (ints, "HCOMPRESS_1", block),
        "float-block": (floats, "RICE_1", block),
    }
    small, large = stamp_images()
    files.update({
        "one-gzip2-small": (small, "GZIP_2", list(small.shape)),
        "one-hcomp-small": (small, "HCOMPRESS_1", list(small.shape)),
        "one-rice-large": (large, "RICE_1", list(large.shape)),
        "one-hcomp-large": (large, "HCOMPRESS_1", list(large.shape)),
    })
    rng = np.random.default_rng(13)
    for name, (rows, cols, tile_rows) in BIG.items():
        files[name] = ((1000 + rng.normal(0, 20, (rows, cols))).astype(np.int32), "RICE_1",
                       [tile_rows, cols])
    for name, (data, compress, tiles) in files.items():
        fitsio.write(os.path.join(tmp, name + ".fits"), data, compress=compress, tile_dims=tiles,
                     clobber=True)
    plain = [("plain-int", ints), ("plain-float", floats), ("plain-small", small),
             ("plain-large", large)]
    plain += [("plain-" + name, files[name][0]) for name in BIG]
    for name, data in plain:
        fitsio.write(os.path.join(tmp, name + ".fits"), data, clobber=True)


def stamp_images():
    """The int16 images of one tile: 173 rows of 251 pixels, and 1024 x 1024."""
    rng = np.random.default_rng(12)
    return tuple((1000 + rng.normal(0, 20, shape)).astype(np.int16)
                 for shape in ((173, 251), (1024, 1024)))


def floor_file(tmp, name):
    # The same pixels stored uncompressed, as the primary HDU.
    return os.path.join(tmp, ("plain-float" if name.startswith("float") else "plain-int") + ".fits")


def repeated_floor_file(tmp, name):
    plain = {"one-gzip2-small": "plain-small", "one-hcomp-small": "plain-small",
             "one-rice-large": "plain-large", "one-hcomp-large": "plain-large"}
    plain.update({name: "plain-" + name for name in BIG})
    return os.path.join(tmp, plain.get(name, "plain-int") + ".fits")


def median_of(calls, steps):
    """The median of `calls` runs of `steps` taken in turn, in seconds."""
    times = []
    for i in range(calls):
        step = steps[i % len(steps)]
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def repeated(path, keys, calls, runs, ext=1):
    """The best of `runs` medians of `calls` cuts of `keys` in turn through one section of one
    open file, each run a fresh open."""
    def run():
        with vexlo.open(path) as f:
            section = f[ext].section
            return median_of(calls, [lambda k=k: section[k] for k in keys])

    return min(run() for _ in range(runs))


def fitsio_repeated(path, keys, calls, runs):
    def run():
        with fitsio.FITS(path) as f:
            hdu = f[1]
            return median_of(calls, [lambda k=k: hdu[k] for k in keys])

    return min(run() for _ in range(runs))


def vexlo_section(path, key, ext=1):
    with vexlo.open(path) as f:
        return f[ext].section[key]


def vexlo_whole(path):
    with vexlo.open(path) as f:
        return f[1].data


def fitsio_section(path, key):
    with fitsio.FITS(path) as f:
        return f[1][key]


def measure(tmp, side, repeat):
    """Seconds of every row on this process's cores: {row: [vexlo, fitsio, whole, floor]}."""
    out = {}
    for label, (name, text) in cases(side).items():
        path = os.path.join(tmp, name + ".fits")
        key = key_of(text)
        plain = floor_file(tmp, label)
        got = vexlo_section(path, key)
        assert np.array_equal(got, vexlo_whole(path)[key]), label
        ours = best_of(repeat, lambda: vexlo_section(path, key))
        theirs = best_of(repeat, lambda: fitsio_section(path, key))
        whole = best_of(max(2, repeat // 3), lambda: vexlo_whole(path))
        floor = best_of(repeat, lambda: vexlo_section(plain, key, ext=0))
        out[label] = [ours, theirs, whole, floor]
    return out


def measure_repeated(tmp, side, calls, runs):
    """Median seconds of every stamp cut again, best of `runs`: {row: [vexlo, fitsio, floor]}."""
    out = {}
    for label, (name, texts) in repeated_cases(side).items():
        path = os.path.join(tmp, name + ".fits")
        keys = [key_of(text) for text in texts]
        with vexlo.open(path) as f:
            for key in keys:
                assert np.array_equal(f[1].section[key], f[1].data[key]), label
        n = min(calls, 21) if name.startswith("big-") else calls
        ours = repeated(path, keys, n, runs)
        theirs = fitsio_repeated(path, keys, n, runs)
        floor = repeated(repeated_floor_file(tmp, name), keys, n, runs, ext=0)
        out[label] = [ours, theirs, floor]
    return out


def memory(path, text):
    """Peak bytes this process gains by one section read (run in a child)."""
    key = key_of(text)
    f = vexlo.open(path)
    before = status_bytes("VmHWM")
    f[1].section[key]
    return status_bytes("VmHWM") - before


def child(args, pin):
    cmd = [sys.executable, __file__, *args]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True,
                          preexec_fn=pin_to_one_core if pin else None).stdout
    return json.loads(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--calls", type=int, default=201)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--stamps-only", action="store_true",
                        help="only the table of stamps cut again")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    parser.add_argument("--memory", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        table = {} if args.stamps_only else measure(args.measure, args.side, args.repeat)
        print(json.dumps([table,
                          measure_repeated(args.measure, args.side, args.calls, args.runs)]))
        return
    if args.memory:
        print(json.dumps(memory(*args.memory)))
        return
    if fitsio is None:
        sys.exit("bench/section_compressed.py compares against fitsio, which is not installed")
    with tempfile.TemporaryDirectory() as tmp:
        prepare(tmp, args.side)
        many = {} if args.stamps_only else measure(tmp, args.side, args.repeat)
        many_again = measure_repeated(tmp, args.side, args.calls, args.runs)
        one, one_again = child(["--measure", tmp, "--side", str(args.side), "--repeat",
                                str(args.repeat), "--calls", str(args.calls), "--runs",
                                str(args.runs)] + (["--stamps-only"] if args.stamps_only else []),
                               pin=True)
        grown = {label: child(["--memory", os.path.join(tmp, name + ".fits"), text], pin=False)
                 for label, (name, text) in cases(args.side).items() if label in many}
    n = len(os.sched_getaffinity(0))
    print(f"{'':48} {n} cores: vexlo ms, x fitsio, x whole, x floor | 1 core: vexlo ms, "
          f"x fitsio, x whole, x floor | peak MiB")
    for label, (ours, theirs, whole, floor) in many.items():
        o1, t1, w1, f1 = one[label]
        print(f"{label:48} {ours * 1e3:8.2f} {ours / theirs:8.2f} {ours / whole:8.3f} "
              f"{ours / floor:8.2f} | {o1 * 1e3:8.2f} {o1 / t1:8.2f} {o1 / w1:8.3f} "
              f"{o1 / f1:8.2f} | {grown[label] / 2**20:8.1f}")
    print()
    print(f"{'the same 2 x 5 stamp cut again, one open file':48} {n} cores: vexlo us, fitsio us, "
          f"x fitsio, x floor | 1 core: vexlo us, fitsio us, x fitsio, x floor")
    for label, (ours, theirs, floor) in many_again.items():
        o1, t1, f1 = one_again[label]
        print(f"{label:48} {ours * 1e6:8.1f} {theirs * 1e6:9.1f} {ours / theirs:8.2f} "
              f"{ours / floor:8.2f} | {o1 * 1e6:8.1f} {t1 * 1e6:9.1f} {o1 / t1:8.2f} "
              f"{o1 / f1:8.2f}")


if __name__ == "__main__":
    main()
