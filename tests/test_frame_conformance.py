"""Conformance of the module frame in places the other frame tests leave open: where traceback
entries point, the local names of code objects, the context-manager and await rules inside
bodies compared with what the interpreter itself does for the same statement, the handled
exception seen by an exit handler, and what the shared libraries export."""
import asyncio
import functools
import importlib
import pathlib
import shutil
import subprocess
import sys
import textwrap
import traceback
import types
import warnings

import pytest

from fakes import Waits
from feedwells_fakes import FakeStatus, FeedwellsEnv, Record, load_feedwells, run
from fresh_interpreter import BUILD, run_python
from recording_fakes import outcome

FEEDWELLS = "vornal_api.python_api.sync.feedwells"
FEEDWELLS_SOURCE = "src/vornal_api/python_api/sync/feedwells"
LOGS = "vornal_api.python_api.admin.logs"
LOGS_SOURCE = "src/vornal_api/python_api/admin/logs"


@pytest.fixture
def fw():
    return load_feedwells()


@pytest.fixture
def fw_env(fw, monkeypatch):
    return FeedwellsEnv(fw, monkeypatch)


@pytest.fixture
def logs():
    return importlib.import_module(LOGS)


def _follow(changes, compare):
    """Makes each change in turn and compares the module's outcome with the interpreter's after
    it; the module's outcomes."""
    seen = []
    for change in changes:
        change()
        got, expected = compare()
        assert got == expected
        seen.append(got)
    return seen


# --- where traceback entries point ------------------------------------------------------------

def _definition_span(module, name):
    """The lines of a function's own source: from its definition line up to the next
    function's definition line (open-ended for the last one)."""
    starts = sorted(value.__code__.co_firstlineno for value in vars(module).values()
                    if getattr(value, "__module__", None) == module.__name__
                    and hasattr(value, "__code__"))
    first = getattr(module, name).__code__.co_firstlineno
    later = [line for line in starts if line > first]
    return first, (later[0] if later else float("inf"))


def _entry_lines(exc, name, filename):
    return [entry.lineno for entry in traceback.extract_tb(exc.__traceback__)
            if entry.name == name and entry.filename == filename]


def _assert_one_entry_in_own_source(exc, module, name, filename):
    lines = _entry_lines(exc, name, filename)
    assert len(lines) == 1, traceback.extract_tb(exc.__traceback__)
    first, after = _definition_span(module, name)
    assert first <= lines[0] < after, (lines[0], first, after)


class Refused(Exception):
    pass


class FailingCrud:
    """A data layer whose method `failing` refuses, either at once when it is called or only
    when its coroutine is awaited (after waiting once, or at its first step when not `waits`);
    every other method gives `record`."""

    def __init__(self, failing, at_call, record, waits=True):
        self.failing = failing
        self.at_call = at_call
        self.record = record
        self.waits = waits

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        async def awaited(*args, **kwargs):
            if self.waits:
                await asyncio.sleep(0)
            if name == self.failing:
                raise Refused(name)
            return self.record

        def method(*args, **kwargs):
            if name == self.failing and self.at_call:
                raise Refused(name)
            return awaited(*args, **kwargs)
        return method


@pytest.mark.parametrize("name, args, failing, at_call", [
    ("list_feedwells", (), "list_feedwells", True),
    ("get_sync_source", (7,), "read_sync_source", True),
    ("delete_sync_source", (7,), "delete_sync_source", True),
    ("reset_sync_source_lotlings", (7,), "reset_lotlings", True),
    ("start_sync_source", (7,), "update_sync_source", False),
    ("stop_sync_source", (7,), "update_sync_source", False),
], ids=["list_feedwells", "get_sync_source", "delete_sync_source", "reset_sync_source_lotlings",
         "start_sync_source", "stop_sync_source"])
def test_body_entry_points_into_the_functions_own_source(fw, fw_env, monkeypatch, name, args,
                                                         failing, at_call):
    record = Record(status=FakeStatus.IDLE, connector="folder")
    monkeypatch.setattr(fw, "crud_feedwells", FailingCrud(failing, at_call, record))
    with pytest.raises(Refused) as info:
        run(getattr(fw, name)(*args))
    _assert_one_entry_in_own_source(info.value, fw, name, FEEDWELLS_SOURCE)


@pytest.mark.parametrize("name, args, failing", [
    ("get_sync_source", (7,), "read_sync_source"),
    ("start_sync_source", (7,), "update_sync_source"),
])
def test_entry_of_an_awaited_error_is_the_awaits_line_whether_or_not_it_waited(fw, fw_env, monkeypatch, name, args,
                                                                             failing):
    """An awaitable that fails at its first step and one that fails after waiting fail at the
    same await: the entry shows that line, not the function's first."""
    record = Record(status=FakeStatus.IDLE, connector="folder")
    lines = []
    for waits in (True, False):
        monkeypatch.setattr(fw, "crud_feedwells", FailingCrud(failing, False, record, waits=waits))
        with pytest.raises(Refused) as info:
            run(getattr(fw, name)(*args))
        lines.append(_entry_lines(info.value, name, FEEDWELLS_SOURCE))
    assert lines[0] == lines[1]
    assert len(lines[0]) == 1 and lines[0][0] != getattr(fw, name).__code__.co_firstlineno


@pytest.mark.parametrize("method", ["__aenter__", "__aexit__"])
def test_session_entry_points_into_the_functions_own_source(fw, fw_env, monkeypatch, method):
    """An error raised while the session's __aenter__ or __aexit__ result is awaited shows the
    line of the function's session block."""
    class Session:
        async def __aenter__(self):
            await asyncio.sleep(0)
            if method == "__aenter__":
                raise Refused(method)
            return "session"

        async def __aexit__(self, *exc_info):
            await asyncio.sleep(0)
            raise Refused(method)

    monkeypatch.setattr(fw, "get_db_session_context", Session)
    monkeypatch.setattr(fw, "crud_feedwells", FailingCrud(None, False, Record(status=FakeStatus.IDLE)))
    with pytest.raises(Refused) as info:
        run(fw.get_sync_source(7))
    _assert_one_entry_in_own_source(info.value, fw, "get_sync_source", FEEDWELLS_SOURCE)


def test_connector_inference_entry_points_into_the_functions_own_source(fw, monkeypatch):
    class Registry:
        def values(self):
            raise Refused("values")

    monkeypatch.setattr(fw, "get_sync_connectors", Registry)
    with pytest.raises(Refused) as info:
        run(fw.add_sync_source("name", object()))
    _assert_one_entry_in_own_source(info.value, fw, "add_sync_source", FEEDWELLS_SOURCE)


def test_generator_entry_points_into_its_own_source(logs, tmp_path, monkeypatch):
    monkeypatch.setattr(logs, "get_log_dir", lambda: str(tmp_path))
    # The current log "file" is a directory: it exists, but opening it fails.
    (tmp_path / logs.API_LOG_FILE_NAME).mkdir()
    with pytest.raises(IsADirectoryError) as info:
        logs.get_recent_log_lines(logs.LogService.api, 5)
    _assert_one_entry_in_own_source(info.value, logs, "_iter_rotated_and_current", LOGS_SOURCE)


class _RefusingFile:
    """An open log file whose reading or whose closing refuses."""

    def __init__(self, refuses):
        self.refuses = refuses

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.refuses == "close":
            raise Refused("close")
        return False

    def __iter__(self):
        return self

    def __next__(self):
        if self.refuses == "read":
            raise Refused("read")
        raise StopIteration


@pytest.mark.parametrize("refuses", ["read", "close"])
def test_generator_entry_for_a_refusing_file_points_into_its_own_source(logs, refuses):
    with pytest.raises(Refused) as info:
        list(logs._iter_rotated_and_current(_FakePath(_RefusingFile(refuses))))
    _assert_one_entry_in_own_source(info.value, logs, "_iter_rotated_and_current", LOGS_SOURCE)


def _load_failure(code):
    """Imports the logs module in a new interpreter after running `code`, and returns the line
    of the "init" traceback entry that the failed load added."""
    script = textwrap.dedent("""\
        import importlib, json, traceback
        import collections, enum, pathlib, re, typing
        import vornal_api, vornal_api.app.exceptions.admin.logs_handler
        import vornal_client.settings.folders, vornal_sync_agent
        """) + textwrap.dedent(code) + textwrap.dedent("""\
        try:
            importlib.import_module(%r)
        except Exception as exc:
            entries = [[e.name, e.filename, e.lineno]
                       for e in traceback.extract_tb(exc.__traceback__)]
            print(json.dumps({"error": type(exc).__name__, "entries": entries}))
        else:
            print(json.dumps({"error": None}))
        """ % LOGS)
    out = run_python(script)
    init = [entry for entry in out.get("entries", []) if entry[0] == f"init {LOGS}"]
    assert len(init) == 1, out
    assert init[0][1] == LOGS_SOURCE
    return out["error"], init[0][2]


def test_init_entries_follow_the_order_of_the_statements():
    # Three load failures at three statements in source order: the from-import of the sync
    # agent's log file name, the LogService class, and the _RECORD_START pattern.
    missing_name = _load_failure("""
        del vornal_sync_agent.LOG_FILE_NAME
        """)
    failing_class = _load_failure("""
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                if name == "LogService":
                    raise LookupError("no class today")
                return {}
        class Base(metaclass=Meta):
            pass
        enum.Enum = Base
        """)
    failing_pattern = _load_failure("""
        import _sre
        real_compile = _sre.compile
        def compile(pattern, *args, **kwargs):
            if pattern.startswith("^\\\\d{4}-"):
                raise LookupError("no pattern today")
            return real_compile(pattern, *args, **kwargs)
        _sre.compile = compile
        """)
    assert [missing_name[0], failing_class[0], failing_pattern[0]] == [
        "ImportError", "LookupError", "LookupError"]
    assert missing_name[1] < failing_class[1] < failing_pattern[1], (
        missing_name, failing_class, failing_pattern)


# --- code objects -----------------------------------------------------------------------------

@pytest.mark.parametrize("module, name, local", [
    (FEEDWELLS, "get_sync_source", "session"),
    (FEEDWELLS, "list_feedwells", "session"),
    (FEEDWELLS, "delete_sync_source", "session"),
    (LOGS, "_iter_log_records", "buffer"),
])
def test_code_object_lists_the_other_local_variables(module, name, local):
    code = getattr(importlib.import_module(module), name).__code__
    params = code.co_varnames[:code.co_argcount]
    assert code.co_nlocals == len(code.co_varnames)
    # The parameters come first, then the body's own locals.
    assert local in code.co_varnames[len(params):], code.co_varnames


# --- context managers and awaiting inside bodies, as the interpreter does them ----------------

@types.coroutine
def _generator_based(value):
    yield None
    return value


class _GeneratorBasedAwait:
    def __await__(self):
        return _generator_based("session")


class _NoExit:
    async def __aenter__(self):
        return "session"


class _NoEnter:
    async def __aexit__(self, *exc_info):
        return False


class _OnInstanceOnly:
    def __init__(self):
        async def enter():
            return "session"

        async def exit_(*exc_info):
            return False
        self.__aenter__ = enter
        self.__aexit__ = exit_


class _NonIteratorAwait:
    def __await__(self):
        return 5


def _entering_with(result):
    class Context:
        def __aenter__(self):
            return result()

        async def __aexit__(self, *exc_info):
            return False
    return Context


class _SyncOnly:
    def __enter__(self):
        return "session"

    def __exit__(self, *exc_info):
        return False


ASYNC_WITH_CASES = [
    ("no __aexit__", _NoExit),
    ("a context manager for with", _SyncOnly),
    ("no __aenter__", _NoEnter),
    ("methods only on the instance", _OnInstanceOnly),
    ("__aenter__ gives a generator-based coroutine", _entering_with(
        lambda: _generator_based("session"))),
    ("__aenter__ gives a non-awaitable", _entering_with(lambda: 5)),
    ("__await__ gives a generator-based coroutine", _entering_with(_GeneratorBasedAwait)),
    ("__await__ gives a non-iterator", _entering_with(_NonIteratorAwait)),
]


@pytest.mark.parametrize("factory", [case[1] for case in ASYNC_WITH_CASES],
                         ids=[case[0] for case in ASYNC_WITH_CASES])
def test_session_frame_fails_as_async_with_does(fw, fw_env, monkeypatch, factory):
    async def native():
        async with factory() as session:
            return await fw_env.crud.read_sync_source(session, 7)

    expected = outcome(lambda: run(native()))
    monkeypatch.setattr(fw, "get_db_session_context", factory)
    got = outcome(lambda: run(fw.get_sync_source(7)))
    if expected[0] == "ok":
        assert got[0] == "ok", got
        assert got[1].source.made_by == "read_sync_source"
    else:
        assert got == expected


def test_session_frame_uses_the_special_methods_the_class_has_now(fw, fw_env, monkeypatch):
    """Special methods are found through the class each time: a method replaced on the class or
    a base, removed, or a manager of another class is what the next block uses."""
    used = []

    def enter(label):
        async def __aenter__(self):
            used.append(label)
            return "session"
        return __aenter__

    def exit_(label):
        async def __aexit__(self, *exc_info):
            used.append(label)
            return False
        return __aexit__

    Base = type("Base", (), {"__aenter__": enter("base enter"), "__aexit__": exit_("base exit")})
    Context = type("Context", (Base,), {})
    Other = type("Other", (), {"__aenter__": enter("other enter"), "__aexit__": exit_("other exit")})
    factory = [Context]
    monkeypatch.setattr(fw, "get_db_session_context", lambda: factory[0]())

    async def native():
        async with factory[0]() as session:
            return await fw_env.crud.read_sync_source(session, 7)

    def both():
        """The module's block and the interpreter's, with what each of them used."""
        del used[:]
        got = outcome(lambda: run(fw.get_sync_source(7)))
        got_used = used[:]
        del used[:]
        expected = outcome(lambda: run(native()))
        return (got[0], got_used), (expected[0], used[:])

    def changes():
        yield lambda: None
        yield lambda: setattr(Base, "__aexit__", exit_("base exit replaced"))
        yield lambda: setattr(Context, "__aenter__", enter("own enter"))
        yield lambda: factory.__setitem__(0, Other)
        yield lambda: factory.__setitem__(0, Context)
        yield lambda: delattr(Context, "__aenter__")
        yield lambda: delattr(Base, "__aexit__")

    outcomes = _follow(changes(), both)
    assert [used for _, used in outcomes] == [
        ["base enter", "base exit"], ["base enter", "base exit replaced"], ["own enter", "base exit replaced"],
        ["other enter", "other exit"], ["own enter", "base exit replaced"], ["base enter", "base exit replaced"], []]
    assert outcomes[-1][0] is TypeError


class _NonDataDescriptor:
    def __init__(self, value):
        self.value = value

    def __get__(self, instance, owner):
        return self.value


class _DataDescriptor(_NonDataDescriptor):
    def __set__(self, instance, value):
        raise AttributeError("read-only")


def _entry_class(**namespace):
    """A registry entry class with the given namespace, instances holding "own" values."""
    def __init__(self):
        for name in ("sync_class", "config_class"):
            try:
                object.__setattr__(self, name, f"own {name}")
            except AttributeError:
                pass
    return type("Entry", (), {"__init__": __init__, **namespace})


def _raises_attribute_error(self):
    raise AttributeError("not here")


class _Slotted:
    __slots__ = ("sync_class", "config_class")


class _SlotsLeftEmpty(_Slotted):
    __slots__ = ()

    def __init__(self):
        self.sync_class = "own sync_class"


class _SlotsInherited(_Slotted):
    def __init__(self):
        self.sync_class, self.config_class = "inherited slot", "other inherited slot"


class _SlotOfAnotherClass:
    """Holds a value where the borrowed descriptor's slot would be in its own class."""
    __slots__ = ("own",)
    sync_class = _Slotted.__dict__["sync_class"]
    config_class = "class value"

    def __init__(self):
        self.own = "not the slot"


ATTRIBUTE_CASES = [
    ("slots", _entry_class(__slots__=("sync_class", "config_class"))),
    ("a slot left empty", _SlotsLeftEmpty),
    ("slots of a base class", _SlotsInherited),
    ("a slot descriptor of another class", _SlotOfAnotherClass),
    ("properties", _entry_class(sync_class=property(lambda self: "property"),
                                config_class=property(lambda self: "other property"))),
    ("a property failing", _entry_class(sync_class=property(_raises_attribute_error))),
    ("class attributes under own values", _entry_class(sync_class="class value", config_class="class value")),
    ("a data descriptor over an own value", _entry_class(sync_class=_DataDescriptor("descriptor"))),
    ("a non-data descriptor under an own value", _entry_class(sync_class=_NonDataDescriptor("descriptor"))),
    ("__getattr__ for what is missing", _entry_class(
        __slots__=(), __getattr__=lambda self, name: f"__getattr__ {name}")),
    ("__getattribute__", _entry_class(__getattribute__=lambda self, name: f"__getattribute__ {name}")),
]


def _read_attributes(fw, monkeypatch, entry):
    """What the module's definitions listing reads of `entry`, and what Python reads."""
    monkeypatch.setattr(fw, "get_sync_connectors", lambda: {"c": entry})
    monkeypatch.setattr(fw, "get_sync_source_info", lambda identifier, sync, config: (sync, config))
    monkeypatch.setattr(fw, "ConnectorDefinition", types.SimpleNamespace(model_validate=lambda info: info))
    got = outcome(fw.list_sync_source_definitions)
    expected = outcome(lambda: [(entry.sync_class, entry.config_class)])
    return got, expected


@pytest.mark.parametrize("entry_class", [case[1] for case in ATTRIBUTE_CASES],
                         ids=[case[0] for case in ATTRIBUTE_CASES])
def test_attribute_reads_find_what_the_interpreter_finds(fw, monkeypatch, entry_class):
    got, expected = _read_attributes(fw, monkeypatch, entry_class())
    assert got == expected


class _FailingDescriptor:
    def __get__(self, instance, owner):
        raise AttributeError("not here")


@pytest.mark.parametrize("entry, model", [
    (_SlotsLeftEmpty(), None),
    (_entry_class(sync_class=property(_raises_attribute_error))(), None),
    (_entry_class()(), type("Model", (), {"model_validate": _FailingDescriptor()})),
], ids=["a slot left empty", "a property failing", "a class attribute failing"])
def test_attribute_errors_of_descriptors_name_the_attribute_and_object(fw, monkeypatch, entry, model):
    # As for a read in Python code, from which a traceback suggests close names.
    model = model or types.SimpleNamespace(model_validate=lambda info: info)
    monkeypatch.setattr(fw, "get_sync_connectors", lambda: {"c": entry})
    monkeypatch.setattr(fw, "get_sync_source_info", lambda identifier, sync, config: (sync, config))
    monkeypatch.setattr(fw, "ConnectorDefinition", model)
    with pytest.raises(AttributeError) as got:
        fw.list_sync_source_definitions()
    with pytest.raises(AttributeError) as expected:
        # getattr: the interpreter's generic lookup (its specialised property read leaves both out)
        info = (getattr(entry, "sync_class"), getattr(entry, "config_class"))
        getattr(model, "model_validate")(info)
    assert (got.value.name, got.value.obj) == (expected.value.name, expected.value.obj)
    assert got.value.name is not None


def test_attribute_reads_follow_changes_of_the_class(fw, monkeypatch):
    Base = type("Base", (), {})
    Entry = type("Entry", (Base,), {"config_class": property(lambda self: "config")})
    entry = Entry()
    entry.sync_class = "own"

    def changes():
        yield lambda: None
        yield lambda: setattr(Base, "sync_class", property(lambda self: "base property"))
        yield lambda: setattr(Entry, "sync_class", _DataDescriptor("own descriptor"))
        yield lambda: setattr(Entry, "sync_class", _NonDataDescriptor("non-data"))
        yield lambda: delattr(Entry, "sync_class")
        yield lambda: delattr(Base, "sync_class")
        yield lambda: setattr(Entry, "config_class", property(lambda self: "replaced"))
        yield lambda: delattr(Entry, "config_class")

    seen = _follow(changes(), lambda: _read_attributes(fw, monkeypatch, entry))
    assert seen == [("ok", [pair]) for pair in [
        ("own", "config"), ("base property", "config"), ("own descriptor", "config"), ("own", "config"),
        ("base property", "config"), ("own", "config"), ("own", "replaced")]] + [
        (AttributeError, "'Entry' object has no attribute 'config_class'")]


def _model_class(metaclass=type, bases=(), **namespace):
    return metaclass("Model", bases, namespace)


def _validator(how):
    """A model_validate that says how it was reached: the class it was bound to, if any."""
    return lambda *args: (how, *[arg.__name__ if isinstance(arg, type) else arg for arg in args])


class _MetaProperty(type):
    model_validate = property(lambda cls: _validator(f"metaclass property of {cls.__name__}"))


class _MetaMethod(type):
    def model_validate(cls, info):
        return ("metaclass method", cls.__name__, info)


class _MetaGetattr(type):
    def __getattr__(cls, name):
        return _validator(f"metaclass __getattr__ {name}")


class _MetaGetattribute(type):
    def __getattribute__(cls, name):
        return _validator(f"metaclass __getattribute__ {name}")


_Base = _model_class(model_validate=classmethod(_validator("inherited classmethod")))

MODEL_CASES = [
    ("classmethod", _model_class(model_validate=classmethod(_validator("classmethod")))),
    ("staticmethod", _model_class(model_validate=staticmethod(_validator("staticmethod")))),
    ("plain function", _model_class(model_validate=_validator("function"))),
    ("callable non-descriptor", _model_class(model_validate=len)),
    ("inherited classmethod", _model_class(bases=(_Base,))),
    ("property on the metaclass over the class's own", _model_class(
        _MetaProperty, model_validate=classmethod(_validator("classmethod")))),
    ("method of the metaclass under the class's own", _model_class(
        _MetaMethod, model_validate=staticmethod(_validator("own")))),
    ("method of the metaclass only", _model_class(_MetaMethod)),
    ("metaclass __getattr__, class has it", _model_class(_MetaGetattr, model_validate=_validator("own"))),
    ("metaclass __getattr__, class lacks it", _model_class(_MetaGetattr)),
    ("metaclass __getattribute__", _model_class(_MetaGetattribute, model_validate=_validator("own"))),
    ("missing", _model_class()),
    ("a data descriptor of the class", _model_class(model_validate=_DataDescriptor(_validator("data")))),
]


def _validate_with(fw, monkeypatch, model):
    """What the module's definitions listing gets from `model.model_validate`, and what Python gets."""
    monkeypatch.setattr(fw, "get_sync_connectors", lambda: {"c": types.SimpleNamespace(sync_class=1, config_class=2)})
    monkeypatch.setattr(fw, "get_sync_source_info", lambda identifier, sync, config: "info")
    monkeypatch.setattr(fw, "ConnectorDefinition", model)
    return outcome(fw.list_sync_source_definitions), outcome(lambda: [model.model_validate("info")])


@pytest.mark.parametrize("model", [case[1] for case in MODEL_CASES], ids=[case[0] for case in MODEL_CASES])
def test_class_attribute_reads_find_what_the_interpreter_finds(fw, monkeypatch, model):
    got, expected = _validate_with(fw, monkeypatch, model)
    assert got == expected


def test_class_attribute_reads_follow_changes_of_the_classes(fw, monkeypatch):
    class Meta(type):
        pass

    Base = Meta("Base", (), {"model_validate": classmethod(_validator("base classmethod"))})
    Model = Meta("Model", (Base,), {})

    def changes():
        yield lambda: None
        yield lambda: setattr(Model, "model_validate", staticmethod(_validator("own staticmethod")))
        yield lambda: setattr(Base, "model_validate", _validator("base function"))
        yield lambda: delattr(Model, "model_validate")
        yield lambda: setattr(Meta, "model_validate", property(lambda cls: _validator("metaclass property")))
        yield lambda: delattr(Meta, "model_validate")
        yield lambda: setattr(Meta, "model_validate", lambda cls, info: ("metaclass method", info))
        yield lambda: delattr(Base, "model_validate")
        yield lambda: delattr(Meta, "model_validate")

    seen = _follow(changes(), lambda: _validate_with(fw, monkeypatch, Model))
    assert seen == [("ok", [result]) for result in [
        ("base classmethod", "Model", "info"), ("own staticmethod", "info"), ("own staticmethod", "info"),
        ("base function", "info"), ("metaclass property", "info"), ("base function", "info"),
        ("base function", "info"), ("metaclass method", "info")]] + [
        (AttributeError, "type object 'Model' has no attribute 'model_validate'")]


def test_attributes_of_a_class_as_registry_entry_are_read_as_the_interpreter_reads_them(fw, monkeypatch):
    class Meta(type):
        config_class = property(lambda cls: f"metaclass property of {cls.__name__}")

    Entry = Meta("Entry", (), {"sync_class": classmethod(lambda cls: cls.__name__),
                               "config_class": "shadowed by the metaclass property"})
    got, expected = _read_attributes(fw, monkeypatch, Entry)
    assert got == expected
    assert got[1][0][0]() == "Entry"


def _items(label):
    """An `items` that says how it was reached: its label, then the type of each argument it got."""
    entry = types.SimpleNamespace(sync_class=1, config_class=2)
    return lambda *args: [(label, entry)] + [(f"argument {type(arg).__name__}", entry) for arg in args]


class _Callable:
    def __init__(self, label):
        self.call = _items(label)

    def __call__(self, *args):
        return self.call(*args)


def _registry(bases=(), own=None, **namespace):
    """An instance of a new class with the given bases and namespace, with `own` as its own items."""
    registry = type("Registry", bases, namespace)()
    if own:
        registry.items = own
    return registry


class _SlottedDict(dict):
    __slots__ = ()
    items = _items("dict subclass")


METHOD_CASES = [
    ("a dict", lambda: {"dict": types.SimpleNamespace(sync_class=1, config_class=2)}),
    ("a dict subclass with slots overriding it", _SlottedDict),
    ("a method of a class with slots", lambda: _registry(__slots__=(), items=_items("slotted"))),
    ("an own attribute over the class's method", lambda: _registry(items=_items("class"), own=_items("own"))),
    ("an own attribute of a dict subclass", lambda: _registry((dict,), own=_items("own"))),
    ("a slot holding a callable", lambda: _registry(__slots__=("items",), own=_items("slot"))),
    ("a staticmethod", lambda: _registry(__slots__=(), items=staticmethod(_items("staticmethod")))),
    ("a classmethod", lambda: _registry(__slots__=(), items=classmethod(_items("classmethod")))),
    ("a callable that is no descriptor", lambda: _registry(__slots__=(), items=_Callable("callable"))),
    ("a property", lambda: _registry(__slots__=(), items=property(lambda self: _items("property")))),
    ("__getattribute__", lambda: _registry(__slots__=(), items=_items("class"),
                                           __getattribute__=lambda self, name: _items(f"__getattribute__ {name}"))),
    ("__getattr__ for what is missing", lambda: _registry(
        __slots__=(), __getattr__=lambda self, name: _items(f"__getattr__ {name}"))),
    ("missing", lambda: _registry(__slots__=())),
]


def _items_through(fw, monkeypatch, registry):
    """What the module's definitions listing gets from `registry.items()`, and what Python gets."""
    monkeypatch.setattr(fw, "get_sync_connectors", lambda: registry)
    monkeypatch.setattr(fw, "get_sync_source_info", lambda identifier, sync, config: identifier)
    monkeypatch.setattr(fw, "ConnectorDefinition", types.SimpleNamespace(model_validate=lambda info: info))
    got = outcome(fw.list_sync_source_definitions)
    expected = outcome(lambda: [identifier for identifier, entry in registry.items()])
    return got, expected


@pytest.mark.parametrize("registry", [case[1] for case in METHOD_CASES], ids=[case[0] for case in METHOD_CASES])
def test_method_calls_find_what_the_interpreter_finds(fw, monkeypatch, registry):
    got, expected = _items_through(fw, monkeypatch, registry())
    assert got == expected


def test_method_calls_follow_changes_of_the_class(fw, monkeypatch):
    # An object without attributes of its own: the class's method is called with it first.
    Base = type("Base", (), {"__slots__": (), "items": _items("base")})
    Registry = type("Registry", (Base,), {"__slots__": ()})
    registry = Registry()

    def changes():
        yield lambda: None
        yield lambda: setattr(Registry, "items", _items("own"))
        yield lambda: setattr(Base, "items", _items("replaced base"))
        yield lambda: delattr(Registry, "items")
        yield lambda: setattr(Registry, "items", staticmethod(_items("staticmethod")))
        yield lambda: setattr(Registry, "items", _items("own again"))
        yield lambda: delattr(Registry, "items")
        yield lambda: delattr(Base, "items")

    seen = _follow(changes(), lambda: _items_through(fw, monkeypatch, registry))
    assert seen == [("ok", [label, "argument Registry"]) for label in [
        "base", "own", "own", "replaced base"]] + [("ok", ["staticmethod"])] + [
        ("ok", [label, "argument Registry"]) for label in ["own again", "replaced base"]] + [
        (AttributeError, "'Registry' object has no attribute 'items'")]


def _file_class(missing):
    methods = {"__enter__": lambda self: iter(["line\n"]),
               "__exit__": lambda self, *exc_info: False}
    del methods[missing]
    return type(f"No{missing.strip('_').capitalize()}", (), methods)


class _FakePath:
    """A stand-in for the current log file's path: no backup, and `open` gives `opened`."""

    def __init__(self, opened):
        self.opened = opened
        self.name = "service.log"
        self.parent = self

    def __truediv__(self, other):
        return types.SimpleNamespace(exists=lambda: False)

    def open(self, *args, **kwargs):
        return self.opened


class _AsyncOnly:
    async def __aenter__(self):
        return iter(["line\n"])

    async def __aexit__(self, *exc_info):
        return False


@pytest.mark.parametrize("file_class", [_file_class("__enter__"), _file_class("__exit__"), _AsyncOnly],
                         ids=["no __enter__", "no __exit__", "a context manager for async with"])
def test_with_block_fails_as_with_does(logs, file_class):
    opened = file_class()

    def native():
        with opened as lines:
            return list(lines)

    expected = outcome(native)
    got = outcome(lambda: list(logs._iter_rotated_and_current(_FakePath(opened))))
    assert expected[0] is TypeError
    assert got == expected


async def _awaited_plainly(awaitable):
    return await awaitable


async def _awaited_while_handling(awaitable):
    try:
        raise KeyError("the caller's own")
    except KeyError:
        return await awaitable


@pytest.mark.parametrize("caller", [_awaited_plainly, _awaited_while_handling],
                         ids=["caller handles nothing", "caller handles an error of its own"])
def test_exit_handler_runs_while_the_body_error_is_handled(fw, fw_env, monkeypatch, caller):
    # The body's error is the one being handled, also where the Python code that awaits the
    # body handles another one.
    seen = []

    class Context:
        async def __aenter__(self):
            return "session"

        async def __aexit__(self, exc_type, exc, tb):
            seen.append(sys.exception())
            raise  # re-raises the exception being handled, as an exit handler may

    failure = Refused("read failed")
    fw_env.crud.errors["read_sync_source"] = failure
    monkeypatch.setattr(fw, "get_db_session_context", Context)
    with pytest.raises(Refused) as info:
        run(caller(fw.get_sync_source(7)))
    assert info.value is failure
    assert seen == [failure]


class _FalseRaises:
    def __bool__(self):
        raise LookupError("truth test")


async def _exit_raising_while_handling(exc_type, exc, tb):
    try:
        raise KeyError("inside the exit handler")
    except KeyError:
        raise ValueError("exit handler failed")


async def _exit_raising_after_awaiting(exc_type, exc, tb):
    await asyncio.sleep(0)
    raise ValueError("exit handler failed")


async def _exit_giving_a_false_truth_test(exc_type, exc, tb):
    return _FalseRaises()


def _exit_raising_when_called(exc_type, exc, tb):
    raise ValueError("exit handler failed")


def _exit_giving_a_non_awaitable(exc_type, exc, tb):
    return 5


class _AwaitRaises:
    def __await__(self):
        raise ValueError("cannot be awaited now")


def _exit_giving_an_awaitable_that_fails(exc_type, exc, tb):
    return _AwaitRaises()


EXIT_FAILURES = [
    ("its result's truth test raises", _exit_giving_a_false_truth_test),
    ("it raises while handling its own error", _exit_raising_while_handling),
    ("it raises after awaiting", _exit_raising_after_awaiting),
    ("it raises when called, before giving an awaitable", _exit_raising_when_called),
    ("it gives a non-awaitable", _exit_giving_a_non_awaitable),
    ("its awaitable's __await__ raises", _exit_giving_an_awaitable_that_fails),
]


def _context_chain(exc):
    chain = []
    while exc is not None:
        chain.append((type(exc), str(exc)))
        exc = exc.__context__
    return chain


@pytest.mark.parametrize("exit_", [case[1] for case in EXIT_FAILURES], ids=[case[0] for case in EXIT_FAILURES])
def test_error_of_an_exit_handler_has_the_context_of_async_with(fw, fw_env, monkeypatch, exit_):
    class Context:
        async def __aenter__(self):
            return "session"

        def __aexit__(self, exc_type, exc, tb):
            return exit_(exc_type, exc, tb)

    async def native():
        async with Context():
            raise Refused("read failed")

    with pytest.raises(Exception) as expected:
        run(native())
    fw_env.crud.errors["read_sync_source"] = Refused("read failed")
    monkeypatch.setattr(fw, "get_db_session_context", Context)
    with pytest.raises(Exception) as got:
        run(fw.get_sync_source(7))
    assert _context_chain(got.value) == _context_chain(expected.value)
    assert _context_chain(got.value)[-1] == (Refused, "read failed")


class _WaitsAndRaisesWhatIsThrown(Waits):
    def throw(self, error, *rest):
        raise error


@pytest.mark.parametrize("waiting", [Waits, _WaitsAndRaisesWhatIsThrown],
                         ids=["awaitable without throw", "awaitable whose throw raises"])
@pytest.mark.parametrize("own_context", [False, True], ids=["fresh error", "error with a context"])
def test_error_thrown_in_while_an_exit_handler_waits_has_the_body_error_as_context(fw, fw_env, monkeypatch, waiting,
                                                                                  own_context):
    # As a task cancelled while its session closes after a failure: the interpreter makes the
    # error being handled the context of whatever is thrown into the frame.
    class Context:
        async def __aenter__(self):
            return "session"

        def __aexit__(self, exc_type, exc, tb):
            return waiting("exiting")

    async def native():
        async with Context():
            raise Refused("read failed")

    def thrown_in(coro):
        while coro.send(None) != "exiting":  # the data layer's stand-in may wait first
            pass
        error = ValueError("cancelled while closing")
        if own_context:
            error.__context__ = OSError("its own")
        with pytest.raises(ValueError) as info:
            coro.throw(error)
        assert info.value is error
        return _context_chain(error)

    expected = thrown_in(native())
    fw_env.crud.errors["read_sync_source"] = Refused("read failed")
    monkeypatch.setattr(fw, "get_db_session_context", Context)
    got = thrown_in(fw.get_sync_source(7))
    assert got == expected
    assert got[:2] == [(ValueError, "cancelled while closing"), (Refused, "read failed")]


class _NeedsAnArgument(Exception):
    def __init__(self, required):
        super().__init__(required)


class _MakesAString(Exception):
    def __new__(cls, *args):
        return "not an exception"


class _ThrowCannotBeLookedUp(Waits):
    @property
    def throw(self):
        raise KeyError("throw cannot be looked up")


class _CloseFails(Waits):
    def close(self):
        raise OSError("awaited object could not close")


class _WaitsAndSeesWhatIsHandled(Waits):
    def __init__(self, seen):
        super().__init__("waiting")
        self.seen = seen

    def throw(self, error, *rest):
        self.seen.append(repr(sys.exception()))
        raise error


def _session_body(fw, monkeypatch, read, exit_result=lambda: _async_value(False)):
    """The module's get_sync_source and the same body written natively, over a session whose
    exit handler records what it gets (the error's class and context) and gives `exit_result()`,
    and a data layer whose read is `read(session, source_id)`."""
    exits = []

    class Context:
        async def __aenter__(self):
            return "session"

        def __aexit__(self, exc_type, exc, tb):
            exits.append(exc_type and (exc_type.__name__, repr(exc.__context__)))
            return exit_result()

    crud = types.SimpleNamespace(read_sync_source=read)

    async def native(source_id):
        async with Context() as session:
            return SimpleModel.model_validate(await crud.read_sync_source(session, source_id))

    monkeypatch.setattr(fw, "get_db_session_context", Context)
    monkeypatch.setattr(fw, "crud_feedwells", crud)
    monkeypatch.setattr(fw, "SyncSourceReadV1", SimpleModel)
    return exits, native


async def _async_value(value):
    return value


class SimpleModel:
    model_validate = staticmethod(lambda record: record)


def _outcome_of(thunk):
    try:
        thunk()
    except BaseException as error:
        return type(error).__name__, str(error)
    return None


def _driven_to(coro, waiting):
    while coro.send(None) != waiting:
        pass
    return coro


def _throw_at_the_wait(coro, thrown):
    return _outcome_of(lambda: _driven_to(coro, "waiting").throw(thrown))


def _throw_arguments_at_the_wait(coro, arguments, deprecation="ignore"):
    """throw(type[, value[, traceback]]), the older form, its deprecation warning filtered by
    `deprecation`."""
    with warnings.catch_warnings():
        warnings.simplefilter(deprecation, DeprecationWarning)
        return _outcome_of(lambda: _driven_to(coro, "waiting").throw(*arguments))


def _throw_when_finished(coro, thrown):
    with pytest.raises(StopIteration):
        coro.send(None)
    return _outcome_of(lambda: coro.throw(thrown))


def _close_at_the_wait(coro, thrown):
    return _outcome_of(_driven_to(coro, "waiting").close)


def _close_while_handling(coro, thrown):
    _driven_to(coro, "waiting")
    try:
        raise OSError("the caller's")
    except OSError:
        return _outcome_of(coro.close)


THROW_CASES = [
    # thrown, what the body awaits, how the coroutine is driven
    ("a class that needs an argument, at the wait", _NeedsAnArgument, Waits, _throw_at_the_wait),
    ("a class that makes no exception, at the wait", _MakesAString, Waits, _throw_at_the_wait),
    ("a class that needs an argument, when finished", _NeedsAnArgument, lambda: _async_value("record"),
     _throw_when_finished),
    ("an error, when the awaited throw cannot be looked up", ValueError("thrown"), _ThrowCannotBeLookedUp,
     _throw_at_the_wait),
    ("close while the caller handles an error", None, Waits, _close_while_handling),
    # The awaited object's error from closing is raised where the body waits, in place of
    # GeneratorExit, and close() gives it to the caller.
    ("close when the awaited object cannot close", None, _CloseFails, _close_at_the_wait),
    # The older form: a tuple value is the arguments of the class; what describes no exception
    # is refused before anything reaches the body, which goes on waiting.
    ("a class with a tuple of arguments, at the wait", (_NeedsAnArgument, ("required",)), Waits,
     _throw_arguments_at_the_wait),
    ("an instance with a separate value, at the wait", (ValueError("thrown"), "separate"), Waits,
     _throw_arguments_at_the_wait),
    ("a traceback that is not one, at the wait", (ValueError, "thrown", "not a traceback"), Waits,
     _throw_arguments_at_the_wait),
    ("a class with one argument, at the wait", (_NeedsAnArgument, "required"), Waits,
     _throw_arguments_at_the_wait),
    ("an object that is no exception, at the wait", (42,), Waits, _throw_arguments_at_the_wait),
    ("a class whose call fails, at the wait", (_NeedsAnArgument, ("one", "two")), Waits,
     _throw_arguments_at_the_wait),
    ("the older form while its warning is an error", (ValueError, "thrown"), Waits,
     functools.partial(_throw_arguments_at_the_wait, deprecation="error")),
    # GeneratorExit thrown in closes the awaited object first; its error from closing takes the
    # place of GeneratorExit in the body.
    ("GeneratorExit, at the wait", GeneratorExit("thrown"), Waits, _throw_at_the_wait),
    ("GeneratorExit when the awaited object cannot close", GeneratorExit("thrown"), _CloseFails,
     _throw_at_the_wait),
]


@pytest.mark.parametrize("thrown, awaited, drive", [case[1:] for case in THROW_CASES],
                         ids=[case[0] for case in THROW_CASES])
def test_throw_and_close_end_as_the_interpreters_do(fw, monkeypatch, thrown, awaited, drive):
    # What reaches the caller, what the session's exit handler gets (with the context of its
    # error) and whether the coroutine still waits, against the same body written natively.
    def run_one(make):
        exits[:] = []
        coro = make(7)
        ending = drive(coro, thrown)
        return ending, list(exits), coro.cr_suspended, type(coro.cr_await).__name__

    exits, native = _session_body(fw, monkeypatch, lambda session, source_id: awaited())
    expected = run_one(native)
    assert run_one(fw.get_sync_source) == expected


def test_an_awaited_objects_throw_runs_outside_the_bodys_handling(fw, monkeypatch):
    # While an exit handler waits for the body's error, the awaited object's throw runs with what
    # its caller handles (here nothing), as the interpreter runs it.
    seen = []

    def failing_read(session, source_id):
        raise Refused("read failed")
    _, native = _session_body(fw, monkeypatch, failing_read, exit_result=lambda: _WaitsAndSeesWhatIsHandled(seen))
    outcomes = []
    for make in (native, fw.get_sync_source):
        outcomes.append(_throw_at_the_wait(make(7), ValueError("cancelled")))
    assert outcomes == [("ValueError", "cancelled")] * 2
    assert seen == ["None", "None"]


def test_handling_an_error_leaves_nothing_behind_in_the_python_code_that_drives_the_body(fw, monkeypatch):
    # The body handles its error (the session's exit handler runs for it) while the Python
    # generator that drives it is resumed by code handling an error of its own; resumed later
    # outside that handler, the generator handles nothing, as with a native body.
    def failing_read(session, source_id):
        raise Refused("read failed")
    _, native = _session_body(fw, monkeypatch, failing_read, exit_result=lambda: _async_value(True))

    def driver(make):
        coro = make(7)
        yield "ready"
        with pytest.raises(StopIteration):
            coro.send(None)
        yield "driven"
        yield repr(sys.exception())

    handled_afterwards = []
    for make in (native, fw.get_sync_source):
        steps = driver(make)
        next(steps)
        try:
            raise ValueError("handled by the resumer")
        except ValueError:
            next(steps)
        handled_afterwards.append(next(steps))
    assert handled_afterwards == ["None", "None"]


PASSAGE_EVENTS = {"start": sys.monitoring.events.PY_START, "resume": sys.monitoring.events.PY_RESUME,
                  "throw": sys.monitoring.events.PY_THROW, "yield": sys.monitoring.events.PY_YIELD,
                  "return": sys.monitoring.events.PY_RETURN, "unwind": sys.monitoring.events.PY_UNWIND}


@pytest.fixture
def passages():
    """Records, per code object, the passage events (with the thrown exception of a throw) that a
    profiler tool gets."""
    tool = sys.monitoring.PROFILER_ID
    sys.monitoring.use_tool_id(tool, "passage recorder")
    seen = []

    def recorder(name):
        def record(code, offset, *rest):
            seen.append((code, name, repr(rest[0]) if name == "throw" else None))
        return record
    for name, event in PASSAGE_EVENTS.items():
        sys.monitoring.register_callback(tool, event, recorder(name))
    sys.monitoring.set_events(tool, sum(PASSAGE_EVENTS.values()))
    yield lambda code: [(name, thrown) for seen_code, name, thrown in seen if seen_code is code]
    sys.monitoring.set_events(tool, 0)
    sys.monitoring.free_tool_id(tool)


class _Absorbs(Waits):
    """Waits; a throw is dealt with here, and it waits again."""

    def throw(self, error, *rest):
        return "waiting"


class _EndsOnThrow(Waits):
    def throw(self, error, *rest):
        raise StopIteration("record")


class _Counted(Exception):
    made = 0

    def __init__(self, *args):
        type(self).made += 1
        super().__init__(*args)


PASSAGE_CASES = [
    ("a throw the awaited object deals with", _Absorbs, lambda coro: coro.throw(ValueError("v"))),
    ("a throw that ends the wait", _EndsOnThrow, lambda coro: coro.throw(ValueError("v"))),
    ("a throw that reaches the body", _WaitsAndRaisesWhatIsThrown, lambda coro: coro.throw(ValueError("v"))),
    ("a class thrown past an awaited object without throw", Waits, lambda coro: coro.throw(_Counted)),
    ("close", Waits, lambda coro: coro.close()),
]


@pytest.mark.parametrize("awaited, action", [case[1:] for case in PASSAGE_CASES],
                         ids=[case[0] for case in PASSAGE_CASES])
def test_passages_are_reported_as_the_interpreter_reports_them(fw, monkeypatch, passages, awaited, action):
    # A tool sees a throw only where the error enters the body, as it sees one entering a frame.
    _, native = _session_body(fw, monkeypatch, lambda session, source_id: awaited("waiting"))

    def events_of(make, code):
        _Counted.made = 0
        coro = _driven_to(make(7), "waiting")
        _outcome_of(lambda: action(coro))
        return passages(code), _Counted.made

    expected = events_of(native, native.__code__)
    assert events_of(fw.get_sync_source, fw.get_sync_source.__code__) == expected


def test_a_tool_cannot_resume_a_generator_while_its_passage_is_reported():
    # The interpreter reports a frame's events while the frame runs: a callback that resumes the
    # generator is refused, and no record is taken from under its caller.
    from vornal_api.python_api.admin import logs
    record = "2024-01-01 00:00:00,000 "

    def native(raw_lines):  # one-line records come out of the module's generator as they are
        for raw in raw_lines:
            yield raw.rstrip("\n")

    def taken_by(generator_function, event):
        generator = generator_function(iter([record + "1\n", record + "2\n", record + "3\n"]))
        target = generator.gi_code
        refused = []

        def resume_from_the_callback(code, *rest):
            if code is target:
                try:
                    next(generator)
                except ValueError as error:
                    refused.append(str(error))
        tool = sys.monitoring.PROFILER_ID
        sys.monitoring.use_tool_id(tool, "resuming tool")
        sys.monitoring.register_callback(tool, event, resume_from_the_callback)
        sys.monitoring.set_events(tool, event)
        try:
            taken = [next(generator), next(generator)]
        finally:
            sys.monitoring.set_events(tool, 0)
            sys.monitoring.free_tool_id(tool)
        return taken, refused

    for event in (sys.monitoring.events.PY_YIELD, sys.monitoring.events.PY_RESUME):
        expected = taken_by(native, event)
        assert expected == ([record + "1", record + "2"], ["generator already executing"] * len(expected[1]))
        assert taken_by(logs._iter_log_records, event) == expected


def test_debuggers_get_no_reports(fw, monkeypatch, passages):
    # A debugger takes the innermost Python frame for the code reported, which here is the caller's.
    debugger = sys.monitoring.DEBUGGER_ID
    sys.monitoring.use_tool_id(debugger, "debugger")
    seen = []
    sys.monitoring.register_callback(debugger, sys.monitoring.events.PY_START, lambda code, offset: seen.append(code))
    sys.monitoring.set_events(debugger, sys.monitoring.events.PY_START)
    try:
        fw.list_sync_source_definitions()
    finally:
        sys.monitoring.set_events(debugger, 0)
        sys.monitoring.free_tool_id(debugger)
    assert fw.list_sync_source_definitions.__code__ not in seen
    assert passages(fw.list_sync_source_definitions.__code__) == [("start", None), ("return", None)]


def test_unpacking_a_non_iterable_fails_as_the_interpreter_does(fw, fw_env, monkeypatch):
    class Registry:
        def items(self):
            return [5]

    def native():
        for pair in Registry().items():
            identifier, entry = pair

    expected = outcome(native)
    monkeypatch.setattr(fw, "get_sync_connectors", lambda: Registry())
    assert outcome(fw.list_sync_source_definitions) == expected


# --- the shared libraries ---------------------------------------------------------------------

def _libraries():
    found = sorted(pathlib.Path(BUILD).rglob("*.so"))
    assert found, BUILD
    return found


def test_initialisation_function_is_the_only_export():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    for library in _libraries():
        listing = subprocess.run([nm, "-D", "--defined-only", str(library)], check=True,
                                 capture_output=True, text=True).stdout
        exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
        short_name = library.name.split(".")[0]
        assert exported == [f"PyInit_{short_name}"], (library.name, exported)
