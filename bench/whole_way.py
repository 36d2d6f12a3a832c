#!/usr/bin/env python3
"""The whole way from an array to a mesh and a picture, timed as a user runs it: isomesh-import,
isomesh, isomesh-export to PLY and isomesh-view to PNG on the benchmark volume, each step a whole
process, beside the Python alternative (python_job.py) on the same CPUs in the same round.
isomesh-check is timed too, though the way does not need it. Started by whole_way.sh, which
builds the tools first."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (the CPU configurations, the measuring runner, the machine lines)

LEVEL = "0.1"
SPACING = "0.5,0.5,0.8"
STEPS = ["import", "convert", "export", "view"]


def python_with_skimage():
    """An interpreter that has NumPy and scikit-image (Debian's python3-skimage), or None."""
    for candidate in ("/usr/bin/python3", sys.executable, shutil.which("python3")):
        if candidate and subprocess.run([candidate, "-c", "import numpy, scipy, skimage"],
                                        capture_output=True).returncode == 0:
            return candidate
    return None


def tool_commands(build_dir, view_takes_sidecar):
    tool = lambda name: os.path.join(build_dir, name)  # noqa: E731
    view = [tool("isomesh-view"), "vol.msh", "-o", "vol.png"]
    if view_takes_sidecar:
        view += ["--sidecar", "vol.txt.json"]
    return {
        "import": ([tool("isomesh-import"), "vol.npy", "vol.txt", "--spacing", SPACING,
                    "--level", f"{LEVEL}:vol.msh", "--force"], "/dev/null"),
        "check": ([tool("isomesh-check"), "vol.txt"], "/dev/null"),
        "convert": ([tool("isomesh")], "answer.txt"),
        "export": ([tool("isomesh-export"), "vol.msh", "-o", "vol.ply", "--sidecar", "vol.txt.json"],
                   "/dev/null"),
        "view": (view, "/dev/null"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--data-dir", default=os.environ.get("ISOMESH_BENCH_DATA", "/tmp/isomesh-bench"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpus", default="1,2,all")
    args = parser.parse_args()

    runner = os.path.join(args.build_dir, "measure_run")
    python = python_with_skimage()
    folder = os.path.join(args.data_dir, "whole-way-256")
    os.makedirs(folder, exist_ok=True)
    volume = os.path.join(folder, "vol.npy")
    if not os.path.exists(volume):
        if python is None:
            print("whole_way.py: NumPy and SciPy are needed to make the volume "
                  "(Debian: apt-get install python3-skimage)", file=sys.stderr)
            return 1
        print("whole_way.py: making the 256^3 volume", file=sys.stderr)
        subprocess.run([python, os.path.join(args.source_dir, "bench", "make_volume.py"), volume], check=True)
    shutil.copy(os.path.join(args.source_dir, "data", "matcon.dat"), folder)
    with open(os.path.join(folder, "answer.txt"), "w") as f:
        f.write("vol.txt\n")
    if python is None:
        print("The Python alternative is skipped: no Python with NumPy and scikit-image "
              "(Debian: apt-get install python3-skimage).")
    help_text = subprocess.run([os.path.join(args.build_dir, "isomesh-view"), "--help"],
                               capture_output=True, text=True).stdout
    commands = tool_commands(args.build_dir, "--sidecar" in help_text)
    python_job = [python, os.path.join(args.source_dir, "bench", "python_job.py"), "vol.npy", LEVEL, SPACING,
                  "python.ply"] if python else None

    allowed = sorted(os.sched_getaffinity(0))
    quota = run_bench.quota_cpus()
    usable = min(len(allowed), quota) if quota else len(allowed)
    configs, skipped = run_bench.cpu_configurations(args.cpus, allowed, usable, parser)
    run_bench.warm(volume)
    load_start = run_bench.load_average()

    # times[config][step] = list of seconds; peaks[config][step] = largest peak RSS in bytes
    times = {name: {} for name, _, _ in configs}
    peaks = {name: {} for name, _, _ in configs}
    ratios = {name: {"ply": [], "png": []} for name, _, _ in configs}
    failures = []

    def run(config_name, prefix, step, argv, stdin, timed):
        seconds, peak, status, err = run_bench.run_timed(runner, prefix + argv, folder,
                                                         os.path.join(folder, stdin) if stdin != "/dev/null" else stdin)
        if status != 0:
            failures.append(f"{config_name} {step}: status {status}: {err.strip()[-300:]}")
        if timed:
            times[config_name].setdefault(step, []).append(seconds)
        peaks[config_name][step] = max(peaks[config_name].get(step, 0), peak)
        return seconds

    for round_number in range(args.runs + 1):
        timed = round_number > 0
        order = configs[round_number % len(configs):] + configs[:round_number % len(configs)]
        for name, _, prefix in order:
            print(f"whole_way.py: round {round_number} on {name} CPUs", file=sys.stderr)
            way = {}
            for step in ["import", "check", "convert", "export", "view"]:
                argv, stdin = commands[step]
                way[step] = run(name, prefix, step, argv, stdin, timed)
            python_seconds = run(name, prefix, "python", python_job, "/dev/null", timed) if python_job else None
            if timed and python_seconds:
                to_ply = way["import"] + way["convert"] + way["export"]
                to_png = way["import"] + way["convert"] + way["view"]
                ratios[name]["ply"].append(to_ply / python_seconds)
                ratios[name]["png"].append(to_png / python_seconds)

    for line in run_bench.machine_lines(args.source_dir, allowed, quota, configs):
        print(line + "  ")
    print(f"load average at the start {load_start}, at the end {run_bench.load_average()}")
    print()
    print(f"256³ float32 volume (make_volume.py), level {LEVEL}, spacing ({SPACING}); medians of {args.runs} "
          "rounds, each step a whole process, the Python job right after the tools on the same CPUs.")
    print()
    header = "| CPUs | import | check | convert | export | view | array→PLY | array→PNG | Python to PLY | PLY ratio | PNG ratio |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    median = lambda values: statistics.median(values) if values else float("nan")  # noqa: E731
    for name, label, _ in configs:
        t = {step: median(values) for step, values in times[name].items()}
        to_ply = t["import"] + t["convert"] + t["export"]
        to_png = t["import"] + t["convert"] + t["view"]
        python_text = f"{t['python']:.2f} s" if "python" in t else "skipped"
        ply_ratio = f"{median(ratios[name]['ply']):.2f}" if ratios[name]["ply"] else "-"
        png_ratio = f"{median(ratios[name]['png']):.2f}" if ratios[name]["png"] else "-"
        print(f"| {label} | " + " | ".join(f"{t[step]:.2f} s" for step in ["import", "check", "convert", "export", "view"]) +
              f" | {to_ply:.2f} s | {to_png:.2f} s | {python_text} | {ply_ratio} | {png_ratio} |")
    print()
    print("Peak resident memory (MiB), the largest of each step's runs:")
    print()
    steps = ["import", "check", "convert", "export", "view"] + (["python"] if python_job else [])
    print("| CPUs | " + " | ".join(steps) + " |")
    print("|" + "---|" * (len(steps) + 1))
    for name, label, _ in configs:
        print(f"| {label} | " + " | ".join(f"{peaks[name].get(step, 0) / 2**20:.0f}" for step in steps) + " |")
    for line in skipped:
        print(f"\n{line}")
    for line in failures:
        print(f"\nFAILED: {line}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
