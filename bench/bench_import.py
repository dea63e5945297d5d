"""Cost of importing the module, next to importing the standard `json` module.

Each import runs in a fresh interpreter; the two commands alternate so drift in
machine speed hits both alike. Prints the median wall time of each and the ratio.
"""
import statistics
import subprocess
import sys
import time

RUNS = 30


def time_command(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main() -> None:
    ours, peer = [], []
    for _ in range(RUNS):
        ours.append(time_command("import _vornik_preprocessing_native_bindings"))
        peer.append(time_command("import json"))
    a, b = statistics.median(ours), statistics.median(peer)
    print(f"import _vornik_preprocessing_native_bindings: {a * 1e3:.1f} ms (median of {RUNS})")
    print(f"import json:                                  {b * 1e3:.1f} ms")
    print(f"ratio: {a / b:.2f}x")


if __name__ == "__main__":
    main()
