"""Calls per second of the Python module beside the same calls from C, in
one run: a fetch of one day from a one-year archive (4 data sources, 5-minute
steps) and one update of one reading (1 data source, 4 archives).  The C
figures come from the Google Benchmark programs of the same build
(BM_FetchDay, BM_UpdateOneReadingPerCall); the Python calls use the same
file layouts and arguments.  Run a Release build by hand:
  /usr/bin/python3 bench/zyltool_python_bench.py build/release"""

import array
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def c_calls_per_second(program, name):
    out = subprocess.run([program, f"--benchmark_filter=^{name}$", "--benchmark_format=json",
                          "--benchmark_min_time=1"],
                         check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}[bench["time_unit"]]
    return scale / bench["real_time"]


def fill(path, header_size):
    """Every row a varied known value, as the C benchmark's file has them."""
    size = os.path.getsize(path)
    values = (size - header_size) // 8 - 1  # the file ends with 8 spare bytes
    data = array.array("d", ((i % 1000) * 0.37 + 1.0 / (1 + i % 7) for i in range(values)))
    with open(path, "r+b") as f:
        f.seek(header_size)
        f.write(data.tobytes())


def py_calls_per_second(call, seconds=1.0):
    for _ in range(100):  # warm the page cache and the interpreter
        call()
    n = 0
    begin = time.perf_counter()
    while True:
        for _ in range(100):
            call()
        n += 100
        elapsed = time.perf_counter() - begin
        if elapsed >= seconds:
            return n / elapsed


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    sys.path.insert(0, os.path.join(build, "bindings", "python"))
    import zyltool

    work = tempfile.mkdtemp(prefix="zylpybench.")
    try:
        last_up = 1700006400
        year = os.path.join(work, "year.zyl")
        zyltool.create(year, "--start", str(last_up - 300), "--step", "300",
                       [f"DS:{n}:GAUGE:600:U:U" for n in "abcd"], f"RRA:AVERAGE:0.5:1:{365 * 288}")
        zyltool.update(year, f"{last_up}:1:2:3:4")
        fill(year, zyltool.info(year)["header_size"])
        day = [year, "AVERAGE", "-s", str(last_up - 86400), "-e", str(last_up)]
        fetch_py = py_calls_per_second(lambda: zyltool.fetch(*day))

        one = os.path.join(work, "one.zyl")
        zyltool.create(one, "--start", "1199998800", "--step", "300", "DS:d0:GAUGE:600:U:U",
                       [f"RRA:AVERAGE:0.5:{k}:800" for k in (1, 6, 24, 288)])
        t = [1199998800]

        def update():
            t[0] += 300
            zyltool.update(one, f"{t[0]}:{t[0] % 100}")

        update_py = py_calls_per_second(update)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    fetch_c = c_calls_per_second(os.path.join(build, "bench", "zyl_fetch_bench"), "BM_FetchDay")
    update_c = c_calls_per_second(os.path.join(build, "bench", "zyl_update_bench"),
                                  "BM_UpdateOneReadingPerCall")
    print(f"{'call':<22}{'C calls/s':>12}{'Python calls/s':>16}{'C/Python':>10}")
    for name, c, py in [("fetch of one day", fetch_c, fetch_py), ("update, one reading", update_c, update_py)]:
        print(f"{name:<22}{c:>12.0f}{py:>16.0f}{c / py:>10.2f}")


if __name__ == "__main__":
    main()
