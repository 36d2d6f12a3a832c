#!/usr/bin/env python3
"""Whole-run benchmark: times the real isomesh binary against the field-scan baseline on
generated fields and against the write floor of its meshes, reports peak memory against its
target, and proves the mesh bytes unchanged against a saved reference. Started by run_bench.sh,
which builds the binaries first."""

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

# Every case: its name, the field's shape, its grid (N for N³, or (NX, NY, NZ)), the levels, and
# its targets, each (CPU configuration, basis, largest ratio): the median time on that
# configuration over the basis, "field-scan" (the median of the case's field-scan runs),
# "floor 1-by-1" (the write floor of its meshes one file after another) or "1 CPU" (the
# case's own median on one CPU). Besides these, every case with 1 and 2 CPUs in the run is held
# to 2 CPUs ≤ 1.00 × 1 CPU. A heavy case runs only when --cases names it.
FS, FLOOR, ONE = "field-scan", "floor 1-by-1", "1 CPU"
CASES = [
    ("sphere-128", "sphere", 128, 1, []),
    ("gyroid-128", "gyroid", 128, 1, []),
    ("sphere-256", "sphere", 256, 1, [("2", FS, 0.60), ("all", FS, 0.25)]),
    ("gyroid-256", "gyroid", 256, 1, [("2", FS, 1.3), ("all", FLOOR, 1.05)]),
    ("sphere-256x8", "sphere", 256, 8, [("all", FS, 0.60)]),
    ("sphere-512", "sphere", 512, 1, [("all", FS, 0.15)]),
    ("noise-160", "noise", 160, 1, []),
    ("sphere-600x64x64x300", "sphere", (600, 64, 64), 300, [("all", ONE, 0.5)]),
]
HEAVY_CASES = {"sphere-600x64x64x300"}

# A case whose meshes (or field) are this large needs this much free space on the data folder's
# file system: its meshes and the write floor's files of the same sizes stand there side by side.
HEAVY_CASE_FREE_BYTES = 10 * 10**9

# A field of more points than this is generated only with LARGE_FIELD_FREE_BYTES free on the
# data folder's file system (the 512³ field alone is about 1.4 GB); the case is skipped otherwise.
LARGE_FIELD_POINTS = 100_000_000
LARGE_FIELD_FREE_BYTES = 10 * 10**9


def grid_counts(grid):
    return (grid, grid, grid) if isinstance(grid, int) else tuple(grid)


def grid_name(grid):
    """N for a cube, NXxNYxNZ otherwise, as isomesh-field takes and names it."""
    return str(grid) if isinstance(grid, int) else "x".join(str(n) for n in grid)


def grid_points(grid):
    nx, ny, nz = grid_counts(grid)
    return nx * ny * nz


def grid_label(grid, levels):
    if isinstance(grid, int):
        return f"{grid}³×{levels}"
    return "×".join(str(n) for n in grid) + f"×{levels}"


def memory_target_bytes(points, levels):
    return 4.2 * points + 8192 * levels + 64 * 2**20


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
    for name in ("tools/field/field_generator.h", "tools/field/isomesh_field.cpp"):
        with open(os.path.join(source_dir, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def prepare_case(case, data_dir, build_dir, source_dir, stamp):
    """The case folder with its field file, level list and case table, and None; or None and
    the reason the case is skipped. Generated once per version of the generator, into a side
    folder renamed into place when complete, so that an interrupted generation is never taken
    for a finished one."""
    name, shape, grid, levels, _ = case
    prefix = f"{shape}-{grid_name(grid)}-L{levels}-"
    folder = os.path.join(data_dir, prefix + stamp[:12])
    field = f"{shape}-{grid_name(grid)}.txt"
    if len(field) > 15:   # the program takes names of up to 15 characters
        field = "field.txt"
    if name in HEAVY_CASES:
        free = shutil.disk_usage(data_dir).free
        if free < HEAVY_CASE_FREE_BYTES:
            return None, (f"skipped: only {free / 1e9:.1f} GB free in {data_dir}, the case "
                          f"needs {HEAVY_CASE_FREE_BYTES / 1e9:.0f} GB free to run")
    if not os.path.isdir(folder):
        for old in os.listdir(data_dir):
            if old.startswith(prefix):
                shutil.rmtree(os.path.join(data_dir, old), ignore_errors=True)
        free = shutil.disk_usage(data_dir).free
        if grid_points(grid) > LARGE_FIELD_POINTS and free < LARGE_FIELD_FREE_BYTES:
            return None, (f"skipped: only {free / 1e9:.1f} GB free in {data_dir}, its field "
                          f"needs {LARGE_FIELD_FREE_BYTES / 1e9:.0f} GB free to be generated")
        print(f"{name}: generating the field", file=sys.stderr, flush=True)
        side = folder + ".partial"
        shutil.rmtree(side, ignore_errors=True)
        os.makedirs(side)
        subprocess.run([os.path.join(build_dir, "isomesh-field"), shape, grid_name(grid), str(levels),
                        os.path.join(side, field)], check=True)
        os.rename(side, folder)
    shutil.copyfile(os.path.join(source_dir, "data", "matcon.dat"),
                    os.path.join(folder, "matcon.dat"))
    return (folder, field), None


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


def remove_floor_files(folder):
    for f in os.listdir(folder):
        if f.startswith("floor-") and f.endswith(".bin"):
            os.remove(os.path.join(folder, f))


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


def quota_cpus(cgroup_root="/sys/fs/cgroup", self_groups="/proc/self/cgroup"):
    """The CPUs the CPU quota of this process's control group, or of a group above it, lets
    run at once (rounded up, as the program counts them); None when no group has a quota."""
    try:
        with open(self_groups) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    found = []
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            mounts, name = [cgroup_root], "cpu.max"
        elif "cpu" in controllers.split(","):
            mounts, name = [os.path.join(cgroup_root, m) for m in
                            (controllers, "cpu", "cpu,cpuacct")], "cpu.cfs_quota_us"
        else:
            continue
        for mount in mounts:
            group = path
            while True:
                folder = os.path.join(mount, group.lstrip("/"))
                try:
                    with open(os.path.join(folder, name)) as f:
                        words = f.read().split()
                    if name == "cpu.max":
                        quota, period = words[0], words[1]
                    else:
                        with open(os.path.join(folder, "cpu.cfs_period_us")) as f:
                            quota, period = words[0], f.read().split()[0]
                    if quota not in ("max", "-1") and int(quota) > 0 and int(period) > 0:
                        found.append(-(-int(quota) // int(period)))
                except (OSError, IndexError, ValueError):
                    pass
                if group in ("", "/"):
                    break
                group = os.path.dirname(group.rstrip("/")) or "/"
    return min(found) if found else None


def cpu_list(cpus):
    """The CPUs as taskset -c takes them, with runs of neighbours as ranges: 0-3,6."""
    parts, first = [], None
    for i, cpu in enumerate(cpus):
        if first is None:
            first = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            parts.append(str(first) if first == cpu else f"{first}-{cpu}")
            first = None
    return ",".join(parts)


def cpu_configurations(listing, allowed, usable, parser):
    """(name, label, prefix of the command) per configuration asked for: K pins the program to
    the first K CPUs of the allowed set with taskset, "all" leaves it unpinned."""
    configs, skipped = [], []
    for item in listing.split(","):
        if item == "all":
            configs.append(("all", f"all ({usable})", []))
            continue
        if not item.isdigit() or int(item) < 1:
            parser.error(f"--cpus takes counts and 'all', separated by commas, not {item!r}")
        count = int(item)
        if count > len(allowed):
            skipped.append(f"{count} CPUs skipped: the process may use only {len(allowed)}")
            continue
        configs.append((item, item, ["taskset", "-c", cpu_list(allowed[:count])]))
    if any(prefix for _, _, prefix in configs) and shutil.which("taskset") is None:
        parser.error("taskset (util-linux) is needed to pin the program to CPUs")
    return configs, skipped


def machine_lines(source_dir, allowed, quota, configs):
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
    quota_text = "no CPU quota" if quota is None else f"a CPU quota of {quota} CPUs"
    pins = ", ".join(f"{name} = " + (" ".join(prefix) if prefix else "unpinned")
                     for name, _, prefix in configs)
    return [f"commit {commit}, {date}",
            f"machine: {os.cpu_count()} CPUs, {cpu}; the process may use CPUs "
            f"{cpu_list(allowed)}, {quota_text}",
            f"CPU configurations: {pins}"]


def on_cpus(config):
    if config == "all":
        return "on all CPUs"
    return f"on {config} CPU" + ("" if config == "1" else "s")


def load_average():
    return f"{os.getloadavg()[0]:.1f}"


def format_targets(targets, ratios):
    """The row's targets, each with its basis unless it is field-scan, and pass or miss; a target
    whose basis did not run says so."""
    if not targets:
        return "-"
    texts = []
    for basis, limit in targets:
        where = "" if basis == FS else f" × {basis}"
        ratio = ratios.get(basis)
        verdict = "not run" if ratio is None else ("pass" if ratio <= limit else "miss")
        texts.append(f"≤ {limit:.2f}{where} {verdict}")
    return "; ".join(texts)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--data-dir", default=os.environ.get("ISOMESH_BENCH_DATA",
                                                             "/tmp/isomesh-bench"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", help="comma-separated case names (default: all but " +
                        ", ".join(sorted(HEAVY_CASES)) + ")")
    parser.add_argument("--cpus", default="1,2,all",
                        help="comma-separated CPU configurations: counts of CPUs and 'all' "
                             "(default: 1,2,all)")
    parser.add_argument("--save-reference", metavar="DIR")
    parser.add_argument("--check-against", metavar="DIR")
    parser.add_argument("--keep-meshes", action="store_true")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs takes a count of at least 1")

    cases = [c for c in CASES if c[0] not in HEAVY_CASES]
    if args.cases:
        wanted = args.cases.split(",")
        unknown = [w for w in wanted if w not in {c[0] for c in CASES}]
        if unknown:
            parser.error("unknown case " + ", ".join(unknown) + "; cases: " +
                         ", ".join(c[0] for c in CASES))
        cases = [c for c in CASES if c[0] in wanted]
    allowed = sorted(os.sched_getaffinity(0))
    quota = quota_cpus()
    usable = len(allowed) if quota is None else min(len(allowed), quota)
    configs, notes = cpu_configurations(args.cpus, allowed, usable, parser)
    if not configs:
        parser.error("no CPU configuration left to run")
    for note in notes:
        print(note, file=sys.stderr)
    isomesh = os.path.join(args.build_dir, "isomesh")
    scan = os.path.join(args.build_dir, "field-scan")
    runner = os.path.join(args.build_dir, "measure_run")
    floor = os.path.join(args.build_dir, "write_floor")
    os.makedirs(args.data_dir, exist_ok=True)
    lock = lock_data_dir(args.data_dir)
    stamp = sources_stamp(args.source_dir)
    load_at_start = load_average()

    rows = []
    failures = []
    for case in cases:
        name, shape, grid, levels, case_targets = case
        prepared, skip_reason = prepare_case(case, args.data_dir, args.build_dir,
                                             args.source_dir, stamp)
        if prepared is None:
            notes.append(f"{name} {skip_reason}")
            print(f"{name}: {skip_reason}", file=sys.stderr, flush=True)
            continue
        folder, field = prepared
        field_path = os.path.join(folder, field)
        print(f"{name}: {os.path.getsize(field_path) / 1e6:.0f} MB field, {args.runs} runs on "
              f"{', '.join(c[0] for c in configs)} CPUs", file=sys.stderr, flush=True)
        warm(field_path)
        remove_meshes(folder)
        answer = os.path.join(folder, "answer.txt")
        with open(answer, "w") as f:
            f.write(field + "\n")
        iso_times = {c[0]: [] for c in configs}
        iso_peaks = {c[0]: [] for c in configs}
        scan_times = []
        floor_times = {"one-by-one": [], "at-once": []}
        sizes = None   # the mesh files' sizes, from the first run
        hashes, mesh_sizes = {}, {}
        ok = True
        # One untimed round first, then rounds of every configuration, each isomesh run followed
        # by a field-scan run, so that both see the same page cache and the same machine load;
        # the order of the configurations turns from round to round. The baseline is the median
        # of all the case's field-scan runs: the same program on the same file whatever the
        # configuration, so a third of them would only be a noisier figure. The meshes of each
        # configuration are hashed after its last run.
        for run in range(args.runs + 1):
            turn = run % len(configs)
            for config, _, prefix in configs[turn:] + configs[:turn]:
                wall, peak, status, err = run_timed(runner, prefix + [isomesh], folder, answer)
                if status != 0:
                    failures.append(f"{name} {on_cpus(config)}: isomesh exit status {status}: "
                                    f"{err.strip()}")
                    ok = False
                    break
                swall, _, sstatus, serr = run_timed(runner, [scan, field_path], folder,
                                                    "/dev/null")
                if sstatus != 0:
                    failures.append(f"{name}: field-scan exit status {sstatus}: {serr.strip()}")
                    ok = False
                    break
                if run > 0:
                    iso_times[config].append(wall)
                    iso_peaks[config].append(peak)
                    scan_times.append(swall)
                if sizes is None:
                    sizes = [os.path.getsize(os.path.join(folder, m)) for m in mesh_files(folder)]
                if run == args.runs:
                    meshes = [os.path.join(folder, m) for m in mesh_files(folder)]
                    hashes[config] = {os.path.basename(m): sha256_of(m) for m in meshes}
                    mesh_sizes[config] = sum(os.path.getsize(m) for m in meshes)
            if not ok:
                break
            # The write floor of the same mesh sizes in the same folder, once per round: new files
            # written one after another, then all at once.
            for mode in ("one-by-one", "at-once"):
                remove_floor_files(folder)
                fwall, _, fstatus, ferr = run_timed(runner, [floor, folder, mode] +
                                                    [str(size) for size in sizes], folder,
                                                    "/dev/null")
                remove_floor_files(folder)
                if fstatus != 0:
                    failures.append(f"{name}: write_floor {mode} exit status {fstatus}: "
                                    f"{ferr.strip()}")
                    ok = False
                    break
                if run > 0:
                    floor_times[mode].append(fwall)
            if not ok:
                break
        if not args.keep_meshes:
            remove_meshes(folder)
        if not ok:
            continue

        # Every configuration is held to the same bytes: those of the saved reference, or else
        # those of the first configuration.
        def text_of(mesh_hashes):
            return "".join(f"{h}  {m}\n" for m, h in sorted(mesh_hashes.items()))
        first = configs[0][0]
        first_text = text_of(hashes[first])
        if args.check_against:
            path = os.path.join(args.check_against, name + ".sha256")
            reference = open(path).read() if os.path.exists(path) else None
            if reference is None:
                failures.append(f"{name}: no reference in {args.check_against}")
        else:
            reference = first_text
        if args.save_reference:
            os.makedirs(args.save_reference, exist_ok=True)
            with open(os.path.join(args.save_reference, name + ".sha256"), "w") as f:
                f.write(first_text)

        points = grid_points(grid)
        target = memory_target_bytes(points, levels)
        base = statistics.median(scan_times)
        floor_serial = statistics.median(floor_times["one-by-one"])
        floor_parallel = statistics.median(floor_times["at-once"])
        for config, label, _ in configs:
            text = text_of(hashes[config])
            if reference is None:
                bytes_note = "no reference"
            elif text != reference:
                bytes_note = "DIFFER"
                failures.append(f"{name} {on_cpus(config)}: mesh bytes differ from " +
                                (f"{args.check_against}/{name}.sha256" if args.check_against
                                 else f"those {on_cpus(first)}"))
            elif args.check_against:
                bytes_note = "same"
            elif config == first:
                bytes_note = "saved" if args.save_reference else "-"
            else:
                bytes_note = f"same as {first}"
            iso = statistics.median(iso_times[config])
            peak = max(iso_peaks[config])
            ratio = iso / base
            one = statistics.median(iso_times["1"]) if "1" in iso_times else None
            ratios = {FS: ratio, FLOOR: iso / floor_serial}
            if one is not None:
                ratios[ONE] = iso / one
            targets = [(basis, limit) for c, basis, limit in case_targets if c == config]
            if config == "2" and one is not None and (ONE, 1.0) not in targets:
                targets.append((ONE, 1.0))
            rows.append([
                name, label, grid_label(grid, levels), f"{mesh_sizes[config] / 1e6:.0f}",
                f"{iso:.3f}", f"{base:.3f}", f"{ratio:.2f}",
                "-" if one is None else f"{iso / one:.2f}", format_targets(targets, ratios),
                f"{floor_serial:.3f}", f"{floor_parallel:.3f}", f"{iso / floor_serial:.2f}",
                f"{iso / floor_parallel:.2f}",
                f"{peak / 2**20:.1f}", f"{target / 2**20:.1f}",
                "pass" if peak <= target else "miss", bytes_note,
            ])

    header = ["case", "CPUs", "points×levels", "mesh MB", "isomesh s", "field-scan s", "ratio",
              "÷ 1 CPU", "targets", "floor 1-by-1 s", "floor at once s", "÷ floor 1-by-1",
              "÷ floor at once", "peak MiB", "memory target MiB", "memory", "mesh bytes"]
    print()
    for line in machine_lines(args.source_dir, allowed, quota, configs):
        print(line + "  ")
    compared = (f"compared with {args.check_against}" if args.check_against else
                f"compared with those {on_cpus(configs[0][0])}")
    print(f"median of {args.runs} runs each, wall time, each isomesh run followed by a "
          f"field-scan run (single-threaded, unpinned); field-scan s is the median of all the "
          f"case's field-scan runs; the write floor is the median time of writing the case's "
          f"mesh sizes in 8192-byte calls into new files of the same folder, one file after "
          f"another and all at once, once per round; peak RSS is the largest of the runs; "
          f"mesh bytes {compared}; "
          f"load average {load_at_start} at the start, {load_average()} at the end\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    if notes:
        print()
        for note in notes:
            print(f"- {note}")
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    lock.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
