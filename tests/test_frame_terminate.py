"""A C++ exception that reaches std::terminate in a module ends the process with the interpreter's
fatal error, which names the exception and shows the Python stack. The probe library is linked as
a module is, so a link that let the C++ runtime's own handler back in shows here."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from fresh_interpreter import BUILD

PROBE = os.path.join(os.path.dirname(BUILD), "probes", "terminate_probe.so")

pytestmark = pytest.mark.skipif(not os.path.exists(PROBE),
                                reason="sanitizer builds keep the shared C++ runtime and its own handler")


@pytest.mark.parametrize("probe, message", [
    ("escape_standard_exception",
     "terminate called after throwing an instance of 'St13runtime_error': the probe's error"),
    ("escape_int", "terminate called after throwing an instance of 'i'"),
    ("terminate_without_exception", "terminate called without an active C++ exception"),
])
def test_terminate_is_a_fatal_error_with_the_python_stack(probe, message):
    code = textwrap.dedent(f"""\
        import ctypes

        def call_the_probe():
            ctypes.PyDLL({PROBE!r}).{probe}()

        call_the_probe()
        """)
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert completed.returncode == -signal.SIGABRT
    assert f"Fatal Python error: __verbose_terminate_handler: {message}\n" in completed.stderr
    assert 'File "<string>", line 4 in call_the_probe' in completed.stderr
