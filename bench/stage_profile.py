#!/usr/bin/env python3
"""Where one run's time goes: runs isomesh once under `perf record` in a benchmark case folder
(one made by run_bench.sh, holding answer.txt) and prints the share of samples per stage:
read (the free-form reader and the field loader), sweep, render (the record writer and unit
buffers), kernel (all system time), and each remaining symbol by name, so nothing is hidden
when functions are renamed.

    bench/stage_profile.py BUILD_DIR/isomesh /tmp/isomesh-bench/gyroid-256-L1-<version>
"""

import collections
import os
import re
import subprocess
import sys
import tempfile

STAGES = {
    "read": {"scanNumber", "readReal", "readReals", "readInteger", "findValue", "begin",
             "finish", "refillBuffer", "powerOfTen", "LoadFieldFile", "EndStatement",
             "BeginStatement", "FindUnit", "StatementInProgress", "takeCharacter"},
    "sweep": {"CellSweep", "InterpolateEdge", "CaseIndex", "walkRows"},
    "render": {"WriteVertexRecord", "WriteTriangleRecord", "RenderFixedField", "RenderIntField",
               "PutBytes", "FlushBuffer", "AppendVertex", "FinishMeshFile", "EndRecord",
               "BeginRecord", "WriteFieldRecord"},
}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, folder = os.path.abspath(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory() as scratch:
        data = os.path.join(scratch, "perf.data")
        with open(os.path.join(folder, "answer.txt"), "rb") as answer:
            subprocess.run(["perf", "record", "-q", "-F", "2000", "-o", data, binary], cwd=folder,
                           stdin=answer, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True)
        report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort",
                                 "dso,symbol", "--stdio"], capture_output=True, text=True,
                                check=True).stdout
    for name in os.listdir(folder):
        if name.endswith(".msh"):
            os.remove(os.path.join(folder, name))
    shares = collections.Counter()
    for line in report.splitlines():
        match = re.match(r"\s+([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(\S+)", line)
        if not match:
            continue
        share, dso, kind, symbol = float(match[1]), match[2], match[3], match[4]
        stage = "kernel" if kind == "k" else next(
            (stage for stage, symbols in STAGES.items() if symbol in symbols), f"{dso}:{symbol}")
        shares[stage] += share
    for stage, share in shares.most_common(10):
        print(f"{share:6.1f} %  {stage}")


if __name__ == "__main__":
    main()
