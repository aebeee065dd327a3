"""Reference cycles through a suspended coroutine or generator are found by the garbage collector:
what a body holds while it waits (a session context, a session, an open file) is visible to it."""
import dataclasses
import gc
import importlib
import types
import uuid
import weakref

import pytest


class Pause:
    def __await__(self):
        yield "paused"


class Session:
    pass


class BoundByDescriptor:
    """A special method that a descriptor gives as a bound method (as a decorator may): the bound
    method holds the manager, which the block must let go once it has called it."""

    def __init__(self, function):
        self.function = function

    def __get__(self, instance, owner=None):
        return types.MethodType(self.function, instance)


@pytest.fixture(params=[lambda function: function, BoundByDescriptor], ids=["function", "bound by a descriptor"])
def enter_method(request):
    """How the manager's class gives `__enter__`/`__aenter__`."""
    return request.param


@pytest.fixture
def opened_sessions():
    return []


@pytest.fixture
def feedwells(monkeypatch, opened_sessions, enter_method):
    module = importlib.import_module("vornal_api.python_api.sync.feedwells")

    class Context:
        @enter_method
        async def __aenter__(self):
            # The context holds its session, as a database session context does.
            self.session = Session()
            opened_sessions.append(self.session)
            return self.session

        async def __aexit__(self, *exc_info):
            return False

    class Crud:
        async def read_sync_source(self, session, source_id):
            await Pause()

    monkeypatch.setattr(module, "get_db_session_context", Context)
    monkeypatch.setattr(module, "crud_feedwells", Crud())
    return module


def test_cycle_through_the_session_of_a_suspended_coroutine_is_collected(feedwells, opened_sessions):
    coroutine = feedwells.get_sync_source(1)
    assert coroutine.send(None) == "paused"
    opened_sessions.pop().owner = coroutine
    probe = weakref.ref(coroutine)
    del coroutine
    gc.collect()
    assert probe() is None


def test_cycle_through_the_file_of_a_suspended_generator_is_collected(enter_method):
    logs = importlib.import_module("vornal_api.python_api.admin.logs")
    closed = []

    class File:
        @enter_method
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            closed.append(exc_info[0])
            return False

        def __iter__(self):
            return iter(["first\n", "second\n"])

    class MissingBackup:
        def exists(self):
            return False

    class FakePath:
        name = "current.log"

        @property
        def parent(self):
            return self

        def __truediv__(self, name):
            return MissingBackup()

        def exists(self):
            return True

        def open(self, *args, **kwargs):
            self.file = File()
            return self.file

    path = FakePath()
    lines = logs._iter_rotated_and_current(path)
    assert next(lines) == "first\n"
    path.file.generator = lines
    probe = weakref.ref(lines)
    del lines, path
    gc.collect()
    assert probe() is None
    assert closed == [GeneratorExit]


def test_session_released_when_a_coroutine_that_keeps_waiting_on_close_is_destroyed(monkeypatch):
    module = importlib.import_module("vornal_api.python_api.sync.feedwells")
    sessions = []

    class StubbornContext:
        async def __aenter__(self):
            sessions.append(Session())
            return sessions[-1]

        async def __aexit__(self, *exc_info):
            await Pause()  # waits again even while the coroutine is being closed

    class Crud:
        async def read_sync_source(self, session, source_id):
            await Pause()

    unraisable = []
    monkeypatch.setattr(module, "get_db_session_context", StubbornContext)
    monkeypatch.setattr(module, "crud_feedwells", Crud())
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    coroutine = module.get_sync_source(1)
    coroutine.send(None)
    with pytest.raises(RuntimeError, match="^coroutine ignored GeneratorExit$"):
        coroutine.close()
    probe = weakref.ref(sessions.pop())
    # Destroying it closes it again: the exit handler's wait is closed first, then the session
    # frame finishes, and everything it held is released.
    del coroutine
    gc.collect()
    assert probe() is None
    assert unraisable == []


def test_coroutine_waiting_in_the_exit_handler_with_the_body_error_is_collected(monkeypatch):
    # The body's error was raised by a Python callable in the frame that drives the coroutine, so
    # its traceback leads back to the coroutine while the exit handler keeps it waiting.
    module = importlib.import_module("vornal_api.python_api.sync.feedwells")

    class Context:
        async def __aenter__(self):
            return Session()

        async def __aexit__(self, *exc_info):
            await Pause()

    class Crud:
        async def read_sync_source(self, session, source_id):
            return object()

    class Model:
        @staticmethod
        def model_validate(record):
            raise ValueError("invalid record")

    monkeypatch.setattr(module, "get_db_session_context", Context)
    monkeypatch.setattr(module, "crud_feedwells", Crud())
    monkeypatch.setattr(module, "SyncSourceReadV1", Model)

    def step(coroutine):
        return coroutine.send(None)

    coroutine = module.get_sync_source(7)
    assert step(coroutine) == "paused"
    probe = weakref.ref(coroutine)
    del coroutine
    gc.collect()
    assert probe() is None


def test_cycle_through_the_result_of_a_coroutine_waiting_in_its_exit_handler_is_collected(monkeypatch):
    module = importlib.import_module("vornal_api.python_api.sync.feedwells")
    models = []

    class Context:
        async def __aenter__(self):
            return Session()

        async def __aexit__(self, *exc_info):
            await Pause()  # the body's result is held while the session closes
            return False

    class Crud:
        async def read_sync_source(self, session, source_id):
            return ("record", source_id)

    class Model:
        @classmethod
        def model_validate(cls, record):
            models.append(cls())
            return models[-1]

    monkeypatch.setattr(module, "get_db_session_context", Context)
    monkeypatch.setattr(module, "crud_feedwells", Crud())
    monkeypatch.setattr(module, "SyncSourceReadV1", Model)
    coroutine = module.get_sync_source(1)
    assert coroutine.send(None) == "paused"
    models.pop().owner = coroutine
    probe = weakref.ref(coroutine)
    del coroutine
    gc.collect()
    assert probe() is None


class PausingCrud:
    """Every data-layer method waits once, so that the body is suspended inside its session."""

    def __getattr__(self, name):
        async def method(*args, **kwargs):
            await Pause()
        return method


class Holder:
    """Refers back to the coroutine once it exists."""


@dataclasses.dataclass
class HookConfig:
    hook: object = None


def scope_holding(holder):
    scope = type("Scope", (uuid.UUID,), {})(int=5)
    object.__setattr__(scope, "holder", holder)
    return scope


def configuration_holding(holder):
    # dataclasses.asdict copies a function by reference, so the copy still leads to the holder.
    return HookConfig(hook=lambda: holder)


class ReportGenerator:
    """A replacement report function that the namespace no longer names once the call started:
    only the waiting body refers to it."""

    def __init__(self, holder):
        self.holder = holder

    async def __call__(self, *args):
        await Pause()
        return "report"


CYCLES_THROUGH_WHAT_A_BODY_PASSES_ON = {
    "update: configuration": ("feedwells", lambda fw, h: fw.update_sync_source(1, config_data={"h": h})),
    "update: scope": ("feedwells", lambda fw, h: fw.update_sync_source(1, default_scope=scope_holding(h))),
    "add: configuration copy": ("feedwells", lambda fw, h: fw.add_sync_source("n", configuration_holding(h))),
    "source report": ("feedwells", lambda fw, h: fw.get_sync_source_error_report(1, "m")),
    "source report sent": ("feedwells", lambda fw, h: fw.report_sync_source(1, "m")),
    "item report": ("lotlings", lambda lt, h: lt.get_sync_item_error_report(1, "m")),
    "item report sent": ("lotlings", lambda lt, h: lt.report_sync_item(1, "m")),
}


@pytest.mark.parametrize("case", list(CYCLES_THROUGH_WHAT_A_BODY_PASSES_ON))
def test_cycle_through_what_a_waiting_body_passed_on_is_collected(monkeypatch, case):
    # What a body made from its arguments or looked up, and handed to the call it waits on, is
    # either released or held where the collector sees it: a cycle through it is garbage.
    module_name, start = CYCLES_THROUGH_WHAT_A_BODY_PASSES_ON[case]
    module = importlib.import_module(f"vornal_api.python_api.sync.{module_name}")
    exits = []

    class Context:
        async def __aenter__(self):
            return Session()

        async def __aexit__(self, exc_type, *rest):
            exits.append(exc_type)
            return False

    entry = types.SimpleNamespace(identifier="hooked", config_class=HookConfig)
    holder = Holder()
    generator = ReportGenerator(holder)
    report_function = "generate_sync_source_report" if module_name == "feedwells" else "generate_sync_item_report"
    monkeypatch.setattr(module, "get_db_session_context", Context)
    monkeypatch.setattr(module, f"crud_{module_name}", PausingCrud())
    monkeypatch.setattr(module, "get_sync_connectors", lambda: {"hooked": entry}, raising=False)
    with monkeypatch.context() as patched:
        patched.setattr(module, report_function, generator)
        coroutine = start(module, holder)
        assert coroutine.send(None) == "paused"
    holder.coroutine = coroutine
    probe = weakref.ref(holder)
    del coroutine, holder, generator
    gc.collect()
    assert probe() is None
    if "report" not in case:
        assert exits == [GeneratorExit]  # the session was closed as the coroutine was collected


RECORD_LINES = [f"2024-01-0{day} 00:00:00,000 r{day}" for day in (1, 2, 3)]


class Line(str):
    """A line that can hold a reference; stripping gives the line itself, which then goes into
    the record being grouped."""

    def rstrip(self, chars=None):
        return self


class LinesWithBackReferringIterator:
    """An iterable whose iterator refers to it, and so to what it holds."""

    def __iter__(self):
        return LinesIterator(self)


class LinesIterator:
    def __init__(self, source):
        self.source = source
        self.lines = iter(RECORD_LINES)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.lines)


class LinesThatAreTheirOwnIterator:
    def __init__(self):
        self.lines = iter(RECORD_LINES)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.lines)


def held_by_itself(lines):
    return lines, lines


def holding_line(position):
    """Lines of which the one at `position` holds the reference."""
    lines = [Line(line) for line in RECORD_LINES]
    return lines, lines[position]


GROUPING_INPUTS = {
    # (what the grouping is given, the object that is made to refer to the generator)
    "iterable whose iterator refers back": lambda: held_by_itself(LinesWithBackReferringIterator()),
    "input that is its own iterator": lambda: held_by_itself(LinesThatAreTheirOwnIterator()),
    "line in the record being grouped": lambda: holding_line(0),
    "line that starts the next record": lambda: holding_line(1),
}


@pytest.mark.parametrize("case", list(GROUPING_INPUTS))
def test_cycle_through_what_a_waiting_grouping_holds_is_collected(case):
    # While the record grouping waits at a yield it holds the input's iterator, the lines of the
    # record it groups and the line that closed it: a cycle through any of them is garbage.
    logs = importlib.import_module("vornal_api.python_api.admin.logs")
    lines, holder = GROUPING_INPUTS[case]()
    records = logs._iter_log_records(lines)
    assert next(records) == RECORD_LINES[0]
    holder.owner = records
    probe = weakref.ref(records)
    del records, lines, holder
    gc.collect()
    assert probe() is None
