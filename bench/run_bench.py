#!/usr/bin/env python3
"""Whole-run benchmark: times the real isomesh binary against the field-scan baseline on
generated fields, reports peak memory against its target, and proves the mesh bytes unchanged
against a saved reference. Started by run_bench.sh, which builds the binaries first."""

import argparse
import datetime
import fcntl
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

# name, shape, points per axis, levels, whole-run target as a ratio to field-scan (None: none)
CASES = [
    ("sphere-128", "sphere", 128, 1, None),
    ("gyroid-128", "gyroid", 128, 1, None),
    ("sphere-256", "sphere", 256, 1, 1.3),
    ("gyroid-256", "gyroid", 256, 1, 3.0),
    ("sphere-256x8", "sphere", 256, 8, 1.8),
    ("noise-160", "noise", 160, 1, None),
]


def memory_target_bytes(points, levels):
    return 4.2 * points + 8192 * levels + 8 * 2**20


def run_timed(runner, argv, cwd, stdin_path):
    """Runs argv once under the measuring runner; returns (wall s, peak RSS bytes, status, stderr)."""
    err_path = os.path.join(cwd, "stderr.txt")
    result = subprocess.run([runner, stdin_path, err_path, *argv], cwd=cwd, capture_output=True,
                            text=True)
    if result.returncode != 0:
        return 0.0, 0, 127, result.stderr
    seconds, kib, status = result.stdout.split()
    try:
        with open(err_path, errors="replace") as f:
            err = f.read()
    except OSError as error:
        return 0.0, 0, 127, f"its standard error is lost: {error}"
    return float(seconds), int(kib) * 1024, int(status), err


def sources_stamp(source_dir):
    digest = hashlib.sha256()
    for name in ("tools/field_generator.h", "tools/isomesh_field.cpp"):
        with open(os.path.join(source_dir, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def prepare_case(case, data_dir, build_dir, source_dir, stamp):
    """The case folder with its field file, level list and case table. Generated once per
    version of the generator, into a side folder renamed into place when complete, so that an
    interrupted generation is never taken for a finished one."""
    name, shape, n, levels, _ = case
    prefix = f"{shape}-{n}-L{levels}-"
    folder = os.path.join(data_dir, prefix + stamp[:12])
    field = f"{shape}-{n}.txt"
    if not os.path.isdir(folder):
        for old in os.listdir(data_dir):
            if old.startswith(prefix):
                shutil.rmtree(os.path.join(data_dir, old), ignore_errors=True)
        side = folder + ".partial"
        os.makedirs(side)
        subprocess.run([os.path.join(build_dir, "isomesh-field"), shape, str(n), str(levels),
                        os.path.join(side, field)], check=True)
        os.rename(side, folder)
    shutil.copyfile(os.path.join(source_dir, "data", "matcon.dat"),
                    os.path.join(folder, "matcon.dat"))
    return folder, field


def lock_data_dir(data_dir):
    """Holds the data folder for this run: a second benchmark run waits, since it would both
    disturb the timings and share the case folders."""
    handle = open(os.path.join(data_dir, ".lock"), "w")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"waiting for another benchmark run on {data_dir}", file=sys.stderr, flush=True)
        fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def mesh_files(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".msh"))


def remove_meshes(folder):
    for f in mesh_files(folder):
        os.remove(os.path.join(folder, f))


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
    return digest.hexdigest()


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


def machine_lines(source_dir):
    def git(*args):
        return subprocess.run(["git", "-C", source_dir, *args], capture_output=True,
                              text=True).stdout.strip()
    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    if git("status", "--porcelain", "--untracked-files=no"):
        commit += " (with uncommitted changes)"
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return [f"commit {commit}, {date}", f"machine: {os.cpu_count()} CPUs, {cpu}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--data-dir", default=os.environ.get("ISOMESH_BENCH_DATA",
                                                             "/tmp/isomesh-bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--save-reference", metavar="DIR")
    parser.add_argument("--check-against", metavar="DIR")
    parser.add_argument("--keep-meshes", action="store_true")
    args = parser.parse_args()

    cases = CASES
    if args.cases:
        wanted = args.cases.split(",")
        unknown = [w for w in wanted if w not in {c[0] for c in CASES}]
        if unknown:
            parser.error("unknown case " + ", ".join(unknown) + "; cases: " +
                         ", ".join(c[0] for c in CASES))
        cases = [c for c in CASES if c[0] in wanted]
    isomesh = os.path.join(args.build_dir, "isomesh")
    scan = os.path.join(args.build_dir, "field-scan")
    runner = os.path.join(args.build_dir, "measure_run")
    os.makedirs(args.data_dir, exist_ok=True)
    lock = lock_data_dir(args.data_dir)
    stamp = sources_stamp(args.source_dir)

    rows = []
    failures = []
    for case in cases:
        name, shape, n, levels, ratio_target = case
        folder, field = prepare_case(case, args.data_dir, args.build_dir, args.source_dir, stamp)
        field_path = os.path.join(folder, field)
        print(f"{name}: {os.path.getsize(field_path) / 1e6:.0f} MB field, {args.runs} runs each",
              file=sys.stderr, flush=True)
        warm(field_path)
        remove_meshes(folder)
        answer = os.path.join(folder, "answer.txt")
        with open(answer, "w") as f:
            f.write(field + "\n")
        iso_times, iso_peaks, scan_times = [], [], []
        ok = True
        # One untimed run of each first, then the two programs in turns, so both see the same
        # page cache and the same machine load.
        for run in range(args.runs + 1):
            wall, peak, status, err = run_timed(runner, [isomesh], folder, answer)
            if status != 0:
                failures.append(f"{name}: isomesh exit status {status}: {err.strip()}")
                ok = False
                break
            swall, _, sstatus, serr = run_timed(runner, [scan, field_path], folder, "/dev/null")
            if sstatus != 0:
                failures.append(f"{name}: field-scan exit status {sstatus}: {serr.strip()}")
                ok = False
                break
            if run > 0:
                iso_times.append(wall)
                iso_peaks.append(peak)
                scan_times.append(swall)
        if not ok:
            continue

        hashes = {m: sha256_of(os.path.join(folder, m)) for m in mesh_files(folder)}
        mesh_bytes = sum(os.path.getsize(os.path.join(folder, m)) for m in hashes)
        reference_text = "".join(f"{h}  {m}\n" for m, h in hashes.items())
        bytes_note = ""
        if args.save_reference:
            os.makedirs(args.save_reference, exist_ok=True)
            with open(os.path.join(args.save_reference, name + ".sha256"), "w") as f:
                f.write(reference_text)
            bytes_note = "saved"
        if args.check_against:
            path = os.path.join(args.check_against, name + ".sha256")
            if not os.path.exists(path):
                bytes_note = "no reference"
                failures.append(f"{name}: no reference in {args.check_against}")
            elif open(path).read() == reference_text:
                bytes_note = "same"
            else:
                bytes_note = "DIFFER"
                failures.append(f"{name}: mesh bytes differ from {path}")
        if not args.keep_meshes:
            remove_meshes(folder)

        points = n ** 3
        iso = statistics.median(iso_times)
        base = statistics.median(scan_times)
        peak = max(iso_peaks)
        target = memory_target_bytes(points, levels)
        ratio = iso / base
        rows.append([
            name, f"{n}³×{levels}", f"{mesh_bytes / 1e6:.0f}", f"{iso:.3f}", f"{base:.3f}",
            f"{ratio:.2f}",
            "-" if ratio_target is None else f"≤ {ratio_target:.1f} " +
            ("pass" if ratio <= ratio_target else "miss"),
            f"{peak / 2**20:.1f}", f"{target / 2**20:.1f}", "pass" if peak <= target else "miss",
            bytes_note or "-",
        ])

    header = ["case", "points×levels", "mesh MB", "isomesh s", "field-scan s", "ratio",
              "ratio target", "peak MiB", "memory target MiB", "memory", "mesh bytes"]
    print()
    for line in machine_lines(args.source_dir):
        print(line + "  ")
    print(f"median of {args.runs} runs each, wall time; peak RSS is the largest of the runs\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    lock.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
