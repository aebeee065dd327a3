"""Reference counts stay level when the frame's paths run many times (debug interpreter only,
where the interpreter keeps a total of all references)."""
import sys

import pytest

from fakes import Waits, feedwells  # noqa: F401  (fixture)
from refcounts import assert_references_stay_level, needs_debug_interpreter

pytestmark = needs_debug_interpreter


class Quiet:
    """Session factory, data-access object and read model in one, keeping nothing between
    calls so that only the module under test could hold references."""

    def __init__(self):
        self.exit_result = False
        self.fail = False
        self.suspend = False
        self.exit_suspends = False
        self.awaits_without_throw = False

    # get_db_session_context
    def __call__(self):
        return Context(self)

    # crud_feedwells
    def read_sync_source(self, session, source_id):
        return Waits() if self.awaits_without_throw else self.read(source_id)

    async def read(self, source_id):
        if self.suspend:
            await Yield()
        if self.fail:
            raise LookupError(source_id)
        return ("record", source_id)

    async def list_feedwells(self, session):
        return [("record", 1), ("record", 2)]

    async def delete_sync_source(self, session, source_id):
        return None

    # SyncSourceReadV1
    def model_validate(self, record):
        return {"model": record}


class Context:
    def __init__(self, owner):
        self.owner = owner

    async def __aenter__(self):
        return object()

    async def __aexit__(self, exc_type, exc, tb):
        if self.owner.exit_suspends:
            await Yield()
        return self.owner.exit_result


class Yield:
    def __await__(self):
        yield "tick"


class Label(str):
    pass


class FloatingText(str):
    def __float__(self):
        return 1.0


class FailingTruth:
    def __bool__(self):
        raise ValueError("no truth")


def _finish(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


@pytest.fixture
def quiet(feedwells, monkeypatch):
    fake = Quiet()
    for name in ("get_db_session_context", "crud_feedwells", "SyncSourceReadV1"):
        monkeypatch.setattr(feedwells, name, fake)
    return fake


def path_success(module, fake):
    _finish(module.get_sync_source(1))
    _finish(module.list_feedwells())
    _finish(module.delete_sync_source(2))


def path_argument_error(module, fake):
    for args in (("12",), (), (1, 2), (FloatingText("12"),)):
        try:
            module.get_sync_source(*args)
        except TypeError:
            pass
    try:
        module.get_sync_source_by_name(Label("with a note"))
    except TypeError:
        pass


def path_converted_argument(module, fake):
    # The conversion makes a new int (too large to be a cached one), which the call passes on.
    _finish(module.get_sync_source(float(2 ** 70)))


def path_body_error(module, fake):
    fake.fail = True
    try:
        _finish(module.get_sync_source(1))
    except LookupError:
        pass
    fake.fail = False


def path_swallowed_error(module, fake):
    fake.fail = True
    fake.exit_result = True
    _finish(module.get_sync_source(1))
    fake.fail = False
    fake.exit_result = False


def path_throw(module, fake):
    fake.suspend = True
    coro = module.get_sync_source(1)
    coro.send(None)
    try:
        coro.throw(KeyError("thrown"))
    except KeyError:
        pass
    fake.suspend = False


def path_error_while_the_exit_handler_waits(module, fake):
    fake.fail = True
    fake.exit_suspends = True
    try:
        _finish(module.get_sync_source(1))
    except LookupError:
        pass
    dropped = module.get_sync_source(2)
    dropped.send(None)
    del dropped
    fake.exit_result = FailingTruth()
    try:
        _finish(module.get_sync_source(3))
    except ValueError:
        pass
    fake.fail = False
    fake.exit_suspends = False
    fake.exit_result = False


def path_throw_as_given(module, fake):
    fake.suspend = True
    coro = module.get_sync_source(1)
    coro.send(None)
    try:
        coro.throw(KeyError)
    except KeyError:
        pass
    try:
        module.get_sync_source(1).throw(StopIteration("v"))
    except StopIteration:
        pass
    fake.suspend = False
    fake.awaits_without_throw = True
    coro = module.get_sync_source(2)
    coro.send(None)
    try:
        coro.throw(StopIteration(("record", 2)))
    except StopIteration:
        pass
    fake.awaits_without_throw = False


def path_close(module, fake):
    fake.suspend = True
    coro = module.get_sync_source(1)
    coro.send(None)
    coro.close()
    module.get_sync_source(2).close()
    fake.suspend = False


MONITORED_EVENTS = (sys.monitoring.events.PY_START, sys.monitoring.events.PY_RESUME, sys.monitoring.events.PY_YIELD,
                    sys.monitoring.events.PY_RETURN, sys.monitoring.events.PY_THROW, sys.monitoring.events.RAISE,
                    sys.monitoring.events.PY_UNWIND)


def path_refused_by_a_monitoring_tool(module, fake):
    """A tool whose callback for one event raises, for each event in turn, over a coroutine that
    waits twice, is thrown into and runs to its end, and over a plain function."""
    code = module.get_sync_source.__code__, module.list_feedwells.__code__
    fake.suspend = True
    for event in MONITORED_EVENTS:
        def refuse(reported_code, *_):
            if reported_code in code:
                raise LookupError("refused")

        sys.monitoring.use_tool_id(4, "refusing tool")
        sys.monitoring.register_callback(4, event, refuse)
        sys.monitoring.set_events(4, event)
        try:
            coro = module.get_sync_source(1)
            for step in (lambda: coro.send(None), lambda: coro.send(None), lambda: coro.throw(KeyError)):
                try:
                    step()
                except (LookupError, KeyError, StopIteration, RuntimeError):
                    pass
            coro.close()
            try:
                _finish(module.list_feedwells())
            except LookupError:
                pass
        finally:
            sys.monitoring.set_events(4, 0)
            sys.monitoring.free_tool_id(4)
    fake.suspend = False


class ClassModel:
    @classmethod
    def model_validate(cls, record):
        return {"model": record}


class SlottedEntry:
    __slots__ = ("sync_class", "config_class")

    def __init__(self):
        self.sync_class = ClassModel  # a class of its own: built-in ones keep no count


def test_total_references_stay_level_through_class_reads(feedwells, monkeypatch):
    """Read models that are classes, registry entries with slots (one left empty) and lists
    made with room for their items."""
    filled, empty = SlottedEntry(), SlottedEntry()
    filled.config_class = ClassModel
    registries = [{"filled": filled}, {"filled": filled, "empty": empty}]
    quiet = Quiet()
    for name, value in [("get_db_session_context", quiet), ("crud_feedwells", quiet),
                        ("SyncSourceReadV1", ClassModel), ("ConnectorDefinition", ClassModel),
                        ("get_sync_source_info", lambda *args: args),
                        ("get_sync_connectors", lambda: registries[0])]:
        monkeypatch.setattr(feedwells, name, value)

    def run_once():
        _finish(feedwells.get_sync_source(1))
        _finish(feedwells.list_feedwells())
        feedwells.list_sync_source_definitions()
        registries.reverse()
        try:
            feedwells.list_sync_source_definitions()
        except AttributeError:
            pass
        registries.reverse()

    assert_references_stay_level(run_once)


@pytest.mark.parametrize("path", [
    path_success, path_argument_error, path_converted_argument, path_body_error, path_swallowed_error,
    path_throw, path_error_while_the_exit_handler_waits, path_throw_as_given, path_close,
    path_refused_by_a_monitoring_tool,
], ids=lambda p: p.__name__[len("path_"):])
def test_total_references_stay_level(feedwells, quiet, path):
    assert_references_stay_level(lambda: path(feedwells, quiet))
