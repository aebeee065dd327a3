"""The cost of importing the log reader with its outside modules already loaded: the built module
against bench/python_logs.py (its bytecode cached) placed at the same package path, each import
timed in a fresh interpreter."""
import importlib.util
import os
import py_compile
import shutil
import statistics
import subprocess
import sys
import tempfile

_here = os.path.dirname(os.path.abspath(__file__))
_top = os.path.dirname(_here)
BUILD = os.path.join(os.environ.get("VORNAL_BUILD", os.path.join(_top, "build")), "python")
HOST = os.path.join(_top, "host")
PACKAGE = os.path.join("vornal_api", "python_api", "admin")

# Everything both modules import from outside, and the package that holds the built module, loaded
# before the clock starts.
PRELOAD = ("re", "collections", "enum", "pathlib", "typing", "vornal_api", "vornal_api.python_api.admin",
           "vornal_api.app.exceptions.admin.logs_handler", "vornal_client.settings.folders", "vornal_sync_agent")

MODULE = "vornal_api.python_api.admin.logs"

TIMED_IMPORT = """
import importlib, sys, time
sys.path[:0] = {path!r}
for name in {preload!r}:
    importlib.import_module(name)
start = time.perf_counter_ns()
importlib.import_module({module!r})
print(time.perf_counter_ns() - start)
"""


def import_ns(root):
    """The import of the log reader found under `root`, with the host stand-ins after it on the
    path: either tree is a portion of the same packages, so both are found the same way."""
    script = TIMED_IMPORT.format(path=[root, HOST], preload=PRELOAD, module=MODULE)
    return int(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout)


def import_times(rounds=40):
    """{column: (best, median) nanoseconds}, the columns interleaved."""
    with tempfile.TemporaryDirectory() as python_root:
        os.makedirs(os.path.join(python_root, PACKAGE))
        source = os.path.join(python_root, PACKAGE, "logs.py")
        shutil.copy(os.path.join(_here, "python_logs.py"), source)
        # The bytecode cached, as an installed module has it (also where the environment tells
        # imports not to write it).
        py_compile.compile(source, cfile=importlib.util.cache_from_source(source), doraise=True)
        roots = {"module": BUILD, "python": python_root}
        samples = {column: [] for column in roots}
        for _ in range(rounds):
            for column, root in roots.items():
                samples[column].append(import_ns(root))
    return {column: (min(times), statistics.median(times)) for column, times in samples.items()}


if __name__ == "__main__":
    for column, (best, median) in import_times().items():
        print(f"{column:8} best {best / 1e3:8.0f} us   median {median / 1e3:8.0f} us")
