"""Running code in a new interpreter, for what can happen only once per process (loading a module)."""
import json
import os
import subprocess
import sys
import textwrap

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(os.environ.get("VORNAL_BUILD", os.path.join(TOP, "build")), "python")
HOST = os.path.join(TOP, "host")


def run_python(code, cwd=None, first=(), preload=None):
    """Runs `code` in a new interpreter with `first`, then the host stand-ins, then the built
    modules on the path (the order the test session uses), and returns its JSON output.
    `preload` is a shared library that the dynamic loader loads first."""
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    env["PYTHONPATH"] = os.pathsep.join([*first, HOST, BUILD])
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])
