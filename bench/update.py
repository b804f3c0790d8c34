"""Update mode against the raw floor of the same bytes.

    python bench/update.py [--mib M] [--side N] [--hdus H] [--append-mib A]
                           [--many H1,H2,...] [--gap-mib G] [--repeat K]

(a) An M MiB image file (default 256) opened with mode="update", one header card changed,
    close(): ratio to shutil.copyfile + os.fsync of the same file (goal at most 1.3).
(b) A 256 x 256 section patched into an N x N int16 file (N = 8192): ratio to one raw
    os.pwrite per row of the same encoded bytes (goal at most 2).
(c) vexlo.append of an A MiB image (default 64) to a file of H HDUs (1000): ratio to writing
    the same HDU with vexlo.write to a new file (goal at most 1.3).
(d) A file of H small HDUs for each H in --many (default 4000,16000) opened with
    mode="update", every HDU's data read, one header card changed, close(): against the same
    reads in a read-only handle. The save should grow with H as the reads do, not with H**2.
(e) The same files written with checksums, one pixel of every HDU patched in place, close()
    (a sync that restamps every HDU's sums): the close should grow with H, not with H**2.
(f) A G MiB image file (default 484) opened with mode="update" and flushed after a header
    edit, then after a change to its array, while another Python thread ticks every 1 ms:
    the longest time that thread went without running during the flush (goal under 50 ms:
    a save lets go of the interpreter lock for its writes, syncs and the closing of the file
    it replaced). Best and worst of K flushes, on all cores and on one (a pinned child).
Files live in a temporary directory and are deleted afterwards.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import vexlo

from rawfits import best_of, pin_to_one_core


def many_file(path, count, repeat):
    hdus = [vexlo.image(np.zeros(0, "u1"))]
    hdus += [vexlo.image(np.full(4, k, "i2"), primary=False) for k in range(1, count)]
    vexlo.write(path, hdus)
    counter = [0]

    def read_all(f):
        for k in range(1, count):
            f[k].data

    def update():
        counter[0] += 1
        f = vexlo.open(path, mode="update")
        read_all(f)
        f[0].header["ROUND"] = counter[0]
        f.close()

    def read_only():
        with vexlo.open(path) as f:
            read_all(f)

    t_update = best_of(repeat, update)
    t_read = best_of(repeat, read_only)
    print(f"(d) {count} HDUs read in update mode + header edit + close: {t_update:.3f} s, "
          f"read-only reads {t_read:.3f} s, ratio {t_update / t_read:.1f}")
    os.remove(path)


def many_patched(path, count, repeat):
    hdus = [vexlo.image(np.zeros(0, "u1"))]
    hdus += [vexlo.image(np.full(4, k, "i2"), primary=False) for k in range(1, count)]
    vexlo.write(path, hdus, checksums=True)
    one = np.ones(1, "i2")
    best = float("inf")
    for r in range(repeat):
        f = vexlo.open(path, mode="update")
        for k in range(1, count):
            f[k].section[0:1] = one * r
        start = time.perf_counter()
        f.close()
        best = min(best, time.perf_counter() - start)
    print(f"(e) {count} HDUs with checksums, each patched, close: {best:.3f} s")
    os.remove(path)


def longest_gap(step):
    """The longest time a thread ticking every 1 ms went without running during `step()`."""
    stop = threading.Event()
    ticking = threading.Event()
    gap = [0.0]

    def tick():
        last = time.perf_counter()
        ticking.set()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gap[0] = max(gap[0], now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    ticking.wait()
    time.sleep(0.01)
    gap[0] = 0.0
    try:
        step()
    finally:
        stop.set()
        ticker.join()
    return gap[0]


def save_gaps(path, mib, repeat, label):
    """(f): the longest gap of a ticking thread during a flush after a header edit and after a
    change to the array, best and worst of `repeat` flushes each."""
    n = mib * 1024 * 1024 // 4
    vexlo.write(path, [vexlo.image(np.arange(n, dtype="f4").reshape(-1, 1024))], overwrite=True)
    for what in ("header edit", "array changed"):
        gaps = []
        for r in range(repeat):
            f = vexlo.open(path, mode="update")
            if what == "header edit":
                f[0].header["ROUND"] = r
            else:
                f[0].data[0, 0] = -1 - r
            gaps.append(longest_gap(f.flush))
            f.close()
        print(f"(f) {mib} MiB flush, {what}{label}: longest gap of a 1 ms ticker "
              f"{min(gaps) * 1e3:.1f} ms, worst {max(gaps) * 1e3:.1f} ms (goal < 50 ms)")
    os.remove(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--side", type=int, default=8192)
    ap.add_argument("--hdus", type=int, default=1000)
    ap.add_argument("--append-mib", type=int, default=64)
    ap.add_argument("--many", default="4000,16000")
    ap.add_argument("--gap-mib", type=int, default=484)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--gap-only", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--one-core", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one_core:
        pin_to_one_core()
    tmp = tempfile.mkdtemp(prefix="vexlo-bench-update-")
    if args.gap_only:
        try:
            save_gaps(os.path.join(tmp, "gap.fits"), args.gap_mib, args.repeat,
                      " (1c)" if args.one_core else "")
        finally:
            shutil.rmtree(tmp)
        return
    try:
        # (a) one card changed, then a full rewrite on close.
        big = os.path.join(tmp, "big.fits")
        n = args.mib * 1024 * 1024 // 4
        vexlo.write(big, [vexlo.image(np.arange(n, dtype="f4").reshape(-1, 1024))])
        counter = [0]

        def rewrite():
            counter[0] += 1
            f = vexlo.open(big, mode="update")
            f[0].header["ROUND"] = counter[0]
            f.close()

        def copy():
            shutil.copyfile(big, big + ".copy")
            fd = os.open(big + ".copy", os.O_RDWR)
            os.fsync(fd)
            os.close(fd)

        t_rewrite = best_of(args.repeat, rewrite)
        t_copy = best_of(args.repeat, copy)
        print(f"(a) {args.mib} MiB header edit + close: {t_rewrite:.3f} s, copy+fsync "
              f"{t_copy:.3f} s, ratio {t_rewrite / t_copy:.2f} (goal <= 1.3)")
        os.remove(big + ".copy")
        os.remove(big)

        # (b) a 256 x 256 patch into an N x N int16 image.
        img = os.path.join(tmp, "img.fits")
        side = args.side
        vexlo.write(img, [vexlo.image(np.zeros((side, side), "i2"))])
        values = np.arange(256 * 256, dtype="i2").reshape(256, 256)
        f = vexlo.open(img, mode="update")
        sec = f[0].section

        def patch():
            sec[100:356, 200:456] = values

        encoded = values.astype(">i2")
        offset = 2880  # one header block
        fd = os.open(img, os.O_RDWR)

        def raw():
            for r in range(256):
                os.pwrite(fd, encoded[r].tobytes(), offset + ((100 + r) * side + 200) * 2)

        t_patch = best_of(args.repeat * 5, patch)
        # Closed first: the raw writes are another writer's, which the close would refuse.
        f.close()
        t_raw = best_of(args.repeat * 5, raw)
        os.close(fd)
        print(f"(b) 256x256 patch into {side}x{side} int16: {t_patch * 1e3:.3f} ms, raw pwrite "
              f"{t_raw * 1e3:.3f} ms, ratio {t_patch / t_raw:.2f} (goal <= 2)")
        os.remove(img)

        # (c) append to a file of many HDUs.
        many = os.path.join(tmp, "many.fits")
        hdus = [vexlo.image(np.zeros(0, "u1"))]
        hdus += [vexlo.image(np.zeros(4, "i2"), primary=False) for _ in range(args.hdus - 1)]
        vexlo.write(many, hdus)
        base = open(many, "rb").read()
        m = args.append_mib * 1024 * 1024 // 4
        payload = np.ones((m // 1024, 1024), "f4")

        def append():
            with open(many, "wb") as fh:
                fh.write(base)
            vexlo.append(many, payload)

        def reset():
            with open(many, "wb") as fh:
                fh.write(base)

        def write_new():
            vexlo.write(os.path.join(tmp, "new.fits"), [vexlo.image(payload)], overwrite=True)

        t_append = best_of(args.repeat, append) - best_of(args.repeat, reset)
        t_write = best_of(args.repeat, write_new)
        print(f"(c) append {args.append_mib} MiB to {args.hdus} HDUs: {t_append:.3f} s, write "
              f"{t_write:.3f} s, ratio {t_append / t_write:.2f} (goal <= 1.3)")
        os.remove(many)

        # (d) every HDU of a many-HDU file read in update mode, then one header edit saved.
        for count in (int(h) for h in args.many.split(",") if h):
            many_file(os.path.join(tmp, "many.fits"), count, args.repeat)
        for count in (int(h) for h in args.many.split(",") if h):
            many_patched(os.path.join(tmp, "many.fits"), count, args.repeat)

        # (f) other threads run during a save, on all cores and then on one.
        save_gaps(os.path.join(tmp, "gap.fits"), args.gap_mib, args.repeat, "")
        sys.stdout.flush()
        subprocess.run([sys.executable, __file__, "--gap-only", "--one-core", "--gap-mib",
                        str(args.gap_mib), "--repeat", str(args.repeat)], check=True)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
