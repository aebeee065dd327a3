"""Loading the feedwells module: failed imports of outside names, what a failed load leaves
behind, re-initialisation and loading into a second interpreter. Each case runs in a fresh
interpreter, since a module can be loaded only once per process."""
import os
import textwrap

import pytest

from fakes import MODULE_NAME, SOURCE_PATH
from fresh_interpreter import BUILD, HOST, run_python

INIT_ENTRY = f"init {MODULE_NAME}"


def write_shadow(root, package, module, missing):
    """Writes under `root` a stand-in of `package` that is the host's one except that its
    submodule `module` lacks the name `missing`. The other submodules still come from the
    host, through the package path."""
    host_package = os.path.join(HOST, package)
    shadow_package = os.path.join(root, package)
    os.makedirs(shadow_package)
    with open(os.path.join(shadow_package, "__init__.py"), "w") as f:
        f.write(textwrap.dedent(f"""\
            import os as _os
            __path__.append({host_package!r})
            _init = _os.path.join({host_package!r}, "__init__.py")
            if _os.path.exists(_init):
                with open(_init) as _f:
                    exec(compile(_f.read(), _init, "exec"))
            """))
    source = os.path.join(host_package, module + ".py")
    assert os.path.exists(source), source
    with open(os.path.join(shadow_package, module + ".py"), "w") as f:
        f.write(textwrap.dedent(f"""\
            with open({source!r}) as _f:
                exec(compile(_f.read(), {source!r}, "exec"))
            del {missing}
            """))


REPORT_FAILURE = """
    import json, sys, traceback, importlib
    NAME = %r
    out = {}
    try:
        importlib.import_module(NAME)
    except ImportError as exc:
        out["type"] = type(exc).__name__
        out["message"] = str(exc)
        out["entries"] = [[e.name, e.filename, e.lineno]
                          for e in traceback.extract_tb(exc.__traceback__)]
    else:
        out["type"] = None
    out["left_in_sys_modules"] = NAME in sys.modules
""" % MODULE_NAME

REPORT_RETRY = """
    module = importlib.import_module(NAME)
    out["retry_binds_fixed_name"] = module.get_db_session_context is replacement
    print(json.dumps(out))
"""


def _init_entry(out):
    """The traceback entry that the failed load added; returns its line."""
    entries = [entry for entry in out["entries"] if entry[0] == INIT_ENTRY]
    assert entries, out["entries"]
    _, filename, lineno = entries[0]
    assert filename == SOURCE_PATH
    assert lineno > 0
    return lineno


@pytest.fixture(scope="module")
def missing_name(tmp_path_factory):
    """Loads the module while the sync agent's db module lacks get_db_session_context, then
    again after the name was put there."""
    root = tmp_path_factory.mktemp("missing_name")
    shadow = root / "shadow"
    write_shadow(str(shadow), "vornal_sync_agent", "db", "get_db_session_context")
    return run_python(REPORT_FAILURE + """
    import vornal_sync_agent.db as db
    out["shadow_used"] = not hasattr(db, "get_db_session_context")
    def replacement():
        pass
    db.get_db_session_context = replacement
    """ + REPORT_RETRY, cwd=root, first=[str(shadow)])


@pytest.fixture(scope="module")
def missing_module(tmp_path_factory):
    """Loads the module while the sync agent's crud module cannot be imported, then again
    after it can."""
    return run_python("""
    import sys
    sys.modules["vornal_sync_agent.crud.feedwells"] = None
    """ + REPORT_FAILURE + """
    del sys.modules["vornal_sync_agent.crud.feedwells"]
    import vornal_sync_agent.db as db
    replacement = db.get_db_session_context
    """ + REPORT_RETRY, cwd=tmp_path_factory.mktemp("missing_module"))


def test_missing_name_fails_import(missing_name):
    out = missing_name
    assert out["shadow_used"]
    assert out["type"] == "ImportError"
    assert out["message"] == "cannot import name get_db_session_context"
    assert out["left_in_sys_modules"] is False
    _init_entry(out)
    # The failed module was forgotten: the next import built a fresh one that has the name.
    assert out["retry_binds_fixed_name"] is True


def test_missing_module_fails_import_with_interpreters_error(missing_module):
    out = missing_module
    assert out["type"] == "ModuleNotFoundError"
    assert "vornal_sync_agent.crud.feedwells" in out["message"]
    assert out["left_in_sys_modules"] is False
    _init_entry(out)
    assert out["retry_binds_fixed_name"] is True


def test_failed_load_by_the_loader_alone_leaves_nothing_in_sys_modules(tmp_path):
    # An importer that calls the loader without putting the module into sys.modules itself (as
    # importlib.util's own recipe does) must not find a half-loaded module there afterwards.
    out = run_python("""
    import importlib, importlib.util, json, sys
    NAME = %r
    sys.modules["vornal_sync_agent.crud.feedwells"] = None
    spec = importlib.util.find_spec(NAME)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except ImportError as exc:
        failure = type(exc).__name__
    left = NAME in sys.modules
    del sys.modules["vornal_sync_agent.crud.feedwells"]
    retried = importlib.import_module(NAME)
    print(json.dumps({"failure": failure, "left_in_sys_modules": left, "retry_is_fresh": retried is not module,
                      "retry_complete": hasattr(retried, "get_sync_source")}))
    """ % MODULE_NAME, cwd=tmp_path)
    assert out == {"failure": "ModuleNotFoundError", "left_in_sys_modules": False, "retry_is_fresh": True,
                   "retry_complete": True}


def test_a_loader_called_directly_leaves_another_entry_in_sys_modules_as_it_is(tmp_path):
    # The module registers itself only where its name has no entry, and a failed load removes
    # only its own: what an importer put there first stays, after a load that fails and after
    # one that succeeds.
    out = run_python("""
    import importlib.util, json, sys
    NAME = %r
    spec = importlib.util.find_spec(NAME)
    placeholder = sys.modules[NAME] = object()
    sys.modules["vornal_sync_agent.crud.feedwells"] = None
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except ImportError:
        pass
    kept_after_failure = sys.modules.get(NAME) is placeholder
    del sys.modules["vornal_sync_agent.crud.feedwells"]
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    print(json.dumps({"after failure": kept_after_failure, "after load": sys.modules.get(NAME) is placeholder,
                      "loaded": hasattr(module, "get_sync_source")}))
    """ % MODULE_NAME, cwd=tmp_path)
    assert out == {"after failure": True, "after load": True, "loaded": True}


def test_imports_at_load_go_through_the_builtins_import_function(tmp_path):
    # An import hook (as a test installs to hide a package) sees the module's import statements
    # as it sees a Python module's, and can fail the load with its own error.
    out = run_python("""
    import builtins, importlib, json
    NAME = %r
    seen = []
    real_import = builtins.__import__

    def hiding_uuid(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is not None and globals.get("__name__") == NAME:
            seen.append([name, fromlist, level, locals is globals])
            if name == "uuid":
                raise ImportError("uuid hidden")
        return real_import(name, globals, locals, fromlist, level)
    builtins.__import__ = hiding_uuid
    try:
        importlib.import_module(NAME)
    except ImportError as exc:
        failure = str(exc)
    print(json.dumps({"seen": seen, "failure": failure}))
    """ % MODULE_NAME, cwd=tmp_path)
    assert out == {"seen": [["dataclasses", None, 0, True], ["uuid", None, 0, True]], "failure": "uuid hidden"}


def test_entry_line_is_that_of_the_failing_statement(missing_name, missing_module):
    # crud_feedwells is imported just before get_db_session_context.
    assert _init_entry(missing_module) < _init_entry(missing_name)


def test_reinitialisation_with_another_module_object_fails(tmp_path):
    out = run_python("""
    import importlib.util, json, sys
    NAME = %r
    spec = importlib.util.find_spec(NAME)
    first = importlib.util.module_from_spec(spec)
    second = importlib.util.module_from_spec(spec)
    out = {"distinct": first is not second}
    spec.loader.exec_module(first)
    out["registered"] = sys.modules.get(NAME) is first
    out["test_dict"] = first.__test__ == {}
    marker = first.crud_feedwells = object()
    spec.loader.exec_module(first)
    out["same_object_exec_is_noop"] = first.crud_feedwells is marker
    out["create_returns_initialised"] = importlib.util.module_from_spec(spec) is first
    try:
        spec.loader.exec_module(second)
    except RuntimeError as exc:
        out["error"] = str(exc)
    print(json.dumps(out))
    """ % MODULE_NAME, cwd=tmp_path)
    assert out == {
        "distinct": True,
        "registered": True,
        "test_dict": True,
        "same_object_exec_is_noop": True,
        "create_returns_initialised": True,
        "error": "Module 'feedwells' has already been imported. "
                 "Re-initialisation is not supported.",
    }


def test_module_attributes_and_a_name_found_as_a_loaded_submodule(tmp_path):
    # The module is no package (no __path__); a name missing from the module it is imported from
    # is taken from an already loaded submodule of that name, as the interpreter's from-import does.
    out = run_python("""
    import json, sys, types
    import vornal_api.app.exceptions.admin.logs_handler as handler
    del handler.LogFileNotFoundError
    submodule = types.ModuleType(handler.__name__ + ".LogFileNotFoundError")
    sys.modules[submodule.__name__] = submodule
    from vornal_api.python_api.admin import logs
    print(json.dumps({"path": hasattr(logs, "__path__"), "package": logs.__package__,
                      "name found": logs.LogFileNotFoundError is submodule}))
    """, cwd=tmp_path)
    assert out == {"path": False, "package": "vornal_api.python_api.admin", "name found": True}


def test_create_step_alone_gives_the_attributes_of_the_spec(tmp_path):
    # The loader's create step, without the import system's own setting of the attributes after it.
    out = run_python("""
    import importlib.util, json
    spec = importlib.util.find_spec(%r)
    module = spec.loader.create_module(spec)
    print(json.dumps({"package": module.__package__, "file": module.__file__ == spec.origin,
                      "loader": module.__loader__ is spec.loader, "path": hasattr(module, "__path__")}))
    """ % MODULE_NAME, cwd=tmp_path)
    assert out == {"package": "vornal_api.python_api.sync", "file": True, "loader": True, "path": False}


def test_from_import_of_a_loaded_package_with_every_name_uses_it_as_it_is(tmp_path):
    # A package already in sys.modules that gives the name through a module-level __getattr__:
    # the load asks it as often as the interpreter's own from-import does, without importing
    # the package again (whose handling of the names would ask once more).
    out = run_python("""
    import json, sys, types
    import vornal_sync_agent
    asked = []
    package = types.ModuleType("vornal_sync_agent.connectors")
    package.__path__ = []

    def module_getattr(name):
        if name == "get_sync_connectors":
            asked.append(name)
            return lambda: {}
        raise AttributeError(name)

    package.__getattr__ = module_getattr
    sys.modules[package.__name__] = package
    from vornal_sync_agent.connectors import get_sync_connectors
    by_the_interpreter = len(asked)
    asked.clear()
    from vornal_api.python_api.sync import lotlings
    print(json.dumps({"interpreter": by_the_interpreter, "load": len(asked)}))
    """, cwd=tmp_path)
    assert out == {"interpreter": 2, "load": 2}


def test_second_interpreter_cannot_load_module(tmp_path):
    out = run_python("""
    import json, _interpreters
    import %s
    interp = _interpreters.create("legacy")
    try:
        info = _interpreters.exec(interp, "import %s")
    finally:
        _interpreters.destroy(interp)
    print(json.dumps({"type": info.type.__name__, "message": info.msg}))
    """ % (MODULE_NAME, MODULE_NAME), cwd=tmp_path)
    assert out == {
        "type": "ImportError",
        "message": "Interpreter change detected - this module can only be loaded into one "
                   "interpreter per process.",
    }


ALL_MODULES = ["vornal_api.python_api.sync.feedwells", "vornal_api.python_api.sync.lotlings",
               "vornal_api.python_api.auth.local.keychits", "vornal_api.python_api.sync.connectors",
               "vornal_api.python_api.sync.converters", "vornal_api.python_api.admin.logs"]


def free_dict_watchers(tmp_path, modules):
    """How many dictionary watchers a new interpreter still has free after importing `modules`."""
    return run_python(f"""
        import importlib, json, _testcapi
        for name in {modules!r}:
            importlib.import_module(name)
        added = 0
        try:
            while True:
                _testcapi.add_dict_watcher(0)
                added += 1
        except RuntimeError:
            pass
        print(json.dumps(added))
    """, tmp_path)


@pytest.mark.parametrize("modules", [ALL_MODULES[:1], ALL_MODULES], ids=["one", "all six"])
def test_modules_share_one_dictionary_watcher(tmp_path, modules):
    """The modules watch their namespaces (and the builtins) with one watcher between them, so
    that other libraries still find the interpreter's other watchers free."""
    pytest.importorskip("_testcapi")
    assert free_dict_watchers(tmp_path, []) - free_dict_watchers(tmp_path, modules) == 1


HEAP_PROBE = os.path.join(os.path.dirname(BUILD), "probes", "heap_exhaustion_probe.so")


@pytest.mark.skipif(not os.path.exists(HEAP_PROBE), reason="the sanitizers own malloc")
@pytest.mark.parametrize("module_name", ALL_MODULES)
def test_load_with_the_cpp_heap_exhausted_fails_with_memory_error(tmp_path, module_name):
    """With every C++ allocation of the module failing from the k-th on, for k = 0, 1, ..., each
    load fails with MemoryError at the statement that ran out, until k is past what a load
    allocates; then the module loads. Loads run one after another in one interpreter, as a failed
    load is forgotten; the library is loaded once, before any of them (its C++ runtime sets
    aside memory for exceptions when it is loaded)."""
    out = run_python(f"""
        import ctypes, importlib.util, json, traceback
        probe = ctypes.CDLL({HEAP_PROBE!r})
        probe.heap_exhaustion_arm.argtypes = [ctypes.c_long]
        probe.heap_exhaustion_disarm.restype = ctypes.c_long
        spec = importlib.util.find_spec({module_name!r})
        failures = []
        while True:
            module = importlib.util.module_from_spec(spec)
            probe.heap_exhaustion_arm(len(failures))
            try:
                spec.loader.exec_module(module)
            except MemoryError as error:
                probe.heap_exhaustion_disarm()
                entry = traceback.extract_tb(error.__traceback__)[-1]
                failures.append([entry.name, entry.lineno])
            else:
                break
        print(json.dumps({{"failures": failures, "allocations": probe.heap_exhaustion_disarm(),
                          "functions": sorted(name for name, value in vars(module).items()
                                              if type(value).__name__ == "function")}}))
        """, tmp_path, preload=HEAP_PROBE)
    failures = out["failures"]
    assert out["allocations"] == len(failures) > 0
    assert {name for name, _ in failures} == {f"init {module_name}"}
    lines = [line for _, line in failures]
    assert lines == sorted(lines) and lines[0] > 0
    assert out["functions"]


# --- what a function builds on first use ------------------------------------------------------
# The load builds no code object, traceback frame or coroutine type. Each case below is the first
# use of one function in a fresh interpreter, through a different door; what it builds must be what
# every later use sees.

FIRST_USES = """
    import json, sys, traceback
    import vornal_api.python_api.sync.feedwells as feedwells
    import vornal_api.python_api.admin.logs as logs

    def code_facts(code):
        return {"name": code.co_name, "qualname": code.co_qualname, "filename": code.co_filename,
                "firstlineno": code.co_firstlineno, "flags": code.co_flags,
                "argcount": code.co_argcount, "varnames": list(code.co_varnames)}

    def entries(exc):
        return [[e.name, e.filename, e.lineno] for e in traceback.extract_tb(exc.__traceback__)]

    out = {}

    # An argument error: the dotted frame is built while the TypeError is pending.
    try:
        feedwells.get_sync_source_by_name(3)
    except TypeError as exc:
        out["argument_error"] = {"message": str(exc), "entries": entries(exc),
                                 "firstlineno": feedwells.get_sync_source_by_name.__code__.co_firstlineno}

    # An error leaving a body that never ran before: the bare-named frame, and __code__ with it.
    def failing_session():
        raise KeyError("no session")
    feedwells.get_db_session_context = failing_session
    try:
        feedwells.delete_sync_source(4).send(None)
    except KeyError as exc:
        tb = exc.__traceback__
        while tb and tb.tb_frame.f_code.co_name != "delete_sync_source":
            tb = tb.tb_next
        code = feedwells.delete_sync_source.__code__
        out["body_error"] = {"message": str(exc), "entries": entries(exc),
                             "frame_code_is_code": tb is not None and tb.tb_frame.f_code is code,
                             "code": code_facts(code)}

    # A coroutine's cr_code and cr_frame before the function's __code__.
    coroutine = feedwells.list_feedwells()
    cr_code, cr_frame = coroutine.cr_code, coroutine.cr_frame
    coroutine.close()
    out["coroutine"] = {"type": type(coroutine).__name__,
                        "cr_code_is_code": cr_code is feedwells.list_feedwells.__code__,
                        "frame_code_is_code": cr_frame.f_code is cr_code,
                        "stable": feedwells.list_feedwells.__code__ is feedwells.list_feedwells.__code__,
                        "code": code_facts(cr_code)}

    # A monitoring tool that listens to raise and unwind only: the code object is built while the
    # body's error is pending.
    mon = sys.monitoring
    tool = mon.PROFILER_ID
    mon.use_tool_id(tool, "first-use")
    reported = []
    for event in (mon.events.RAISE, mon.events.PY_UNWIND):
        mon.register_callback(tool, event, lambda code, offset, exc: reported.append(code))
    mon.set_events(tool, mon.events.RAISE | mon.events.PY_UNWIND)
    try:
        logs.get_recent_log_lines("no such service", 1)
    except KeyError as exc:
        out["monitored_error"] = {"message": str(exc), "entries": entries(exc)}
    finally:
        mon.set_events(tool, 0)
        mon.free_tool_id(tool)
    code = logs.get_recent_log_lines.__code__
    out["monitored_error"]["reported_code_is_code"] = [c is code for c in reported if c.co_filename == code.co_filename]
    out["monitored_error"]["code"] = code_facts(code)
    annotations = logs.get_recent_log_lines.__annotations__
    out["annotations"] = {"items": list(annotations.items()),
                          "stable": annotations is logs.get_recent_log_lines.__annotations__}
    print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def first_uses(tmp_path_factory):
    return run_python(FIRST_USES, cwd=tmp_path_factory.mktemp("first_uses"))


def test_argument_error_built_frame_keeps_the_pending_error(first_uses):
    out = first_uses["argument_error"]
    assert out["message"] == ("Argument 'name' has incorrect type (expected str, got int)")
    assert [MODULE_NAME + ".get_sync_source_by_name", SOURCE_PATH, out["firstlineno"]] in out["entries"]


@pytest.mark.parametrize("case, name, params, flags", [
    ("body_error", "delete_sync_source", ["source_id"], 0x83),
    ("coroutine", "list_feedwells", [], 0x83),
    ("monitored_error", "get_recent_log_lines", ["service", "n"], 0x3),
])
def test_code_object_built_on_first_use(first_uses, case, name, params, flags):
    code = first_uses[case]["code"]
    assert code["name"] == code["qualname"] == name
    assert code["flags"] == flags
    assert code["argcount"] == len(params)
    assert code["varnames"][:len(params)] == params
    assert code["firstlineno"] > 0
    assert code["filename"] in (SOURCE_PATH, "src/vornal_api/python_api/admin/logs")


def test_error_through_a_never_called_body_shows_its_line_and_code(first_uses):
    out = first_uses["body_error"]
    assert out["message"] == "'no session'"
    ours = [entry for entry in out["entries"] if entry[0] == "delete_sync_source"]
    assert len(ours) == 1 and ours[0][1] == SOURCE_PATH
    assert ours[0][2] > out["code"]["firstlineno"]
    assert out["frame_code_is_code"]


def test_coroutine_made_first_shares_the_functions_code(first_uses):
    out = first_uses["coroutine"]
    assert out["type"] == "coroutine"
    assert out["cr_code_is_code"] and out["frame_code_is_code"] and out["stable"]


def test_monitoring_builds_the_code_without_losing_the_bodys_error(first_uses):
    out = first_uses["monitored_error"]
    assert out["message"] == "'no such service'"
    assert out["reported_code_is_code"] == [True, True]
    assert [e for e in out["entries"] if e[0] == "vornal_api.python_api.admin.logs.get_recent_log_lines"]


def test_annotations_built_on_first_read_keep_order_and_identity(first_uses):
    out = first_uses["annotations"]
    assert out["items"] == [["service", "LogService"], ["n", "int"], ["return", "List[str]"]]
    assert out["stable"]
