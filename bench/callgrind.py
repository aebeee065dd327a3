"""Instructions per call of the call rows, counted by callgrind: a figure that machine load does not move.

Runs `bench/calls.py --marked N` under callgrind, which dumps its counts at every os.getppid()
call, so that each column of each case has a dump of its warm-up and one of exactly N counted calls
(with the same small driver around each call in every column).

`--cache` also simulates this machine's first-level instruction cache (as valgrind finds it) and
prints its misses per call: what makes a column's time differ from what its instruction count
says, when the code that one call runs no longer fits in that cache."""
import glob
import os
import re
import subprocess
import sys
import tempfile

import calls

_here = os.path.dirname(os.path.abspath(__file__))


def counts_per_call(number=1000, cache=False):
    """{case name: {column: {event: count per call}}} for the counted cases, and the simulated
    instruction cache ("" without `cache`). The events are Ir, and I1mr with `cache`."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "callgrind.out")
        simulation = ["--cache-sim=yes"] if cache else []
        subprocess.run(["valgrind", "--tool=callgrind", *simulation, "--dump-before=getppid",
                        f"--callgrind-out-file={out}",
                        sys.executable, os.path.join(_here, "calls.py"), "--marked", str(number)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parts = sorted(glob.glob(out + ".*"), key=lambda path: int(path.rsplit(".", 1)[1]))
        totals, instruction_cache = [], ""
        for path in parts[2::2]:  # the start-up before the first marker, then warm-up and count in turn
            with open(path) as dump:
                text = dump.read()
            events = re.search(r"^events: (.*)$", text, re.M).group(1).split()
            values = map(int, re.search(r"^totals: (.*)$", text, re.M).group(1).split())
            totals.append(dict(zip(events, values)))
            if cache:
                instruction_cache = re.search(r"^desc: I1 cache: (.*)$", text, re.M).group(1)
    counts, segments = {}, iter(totals)
    for case in calls.CASES:
        if case.counted:
            calls_counted = max(1, number // case.calls_per_run) * case.calls_per_run
            counts[case.name] = {column: {event: value / calls_counted for event, value in next(segments).items()
                                          if event in ("Ir", "I1mr")}
                                 for column, call in case.columns.items() if call}
    return counts, instruction_cache


def print_table(title, counts, event, unit):
    print(calls.header(title))
    for name, count in counts.items():
        strict = count.get("strict")
        print(calls.row(name, count["module"][event], count["lean"][event], strict and strict[event], unit=unit))


def main():
    cache = "--cache" in sys.argv[1:]
    counts, instruction_cache = counts_per_call(cache=cache)
    print_table("instructions per call", counts, "Ir", "Ir")
    if cache:
        print()
        print_table("instruction cache misses per call", counts, "I1mr", "I1mr")
        print(f"(simulated first-level instruction cache: {instruction_cache})")


if __name__ == "__main__":
    main()
