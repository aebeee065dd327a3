"""Puts the built modules and the host stand-ins on the import path, and fails a test that leaves
a built module's namespace with other names or another order than it found."""
import os
import sys

import pytest

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_build = os.environ.get("VORNAL_BUILD", os.path.join(_top, "build"))
for _path in (os.path.join(_build, "python"), os.path.join(_top, "host")):
    if _path not in sys.path:
        sys.path.insert(0, _path)


def _namespaces():
    """The names of each loaded built module (the frame gives each one `__test__`), in order."""
    return {name: list(vars(module)) for name, module in list(sys.modules.items())
            if name.startswith("vornal_api.python_api.") and hasattr(module, "__test__")}


@pytest.fixture(autouse=True)
def namespaces_left_as_found():
    """A name deleted and set again moves to the end of the namespace, where tests of the
    namespace's order, run later, would fail instead of the test that moved it."""
    before = _namespaces()
    yield
    after = _namespaces()
    for name, names in before.items():
        if name in after:
            assert after[name] == names, f"the test left the namespace of {name} changed"
