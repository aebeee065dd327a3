"""Coroutine objects made by the feedwells functions: their attributes, the send/throw/close
protocol and its messages, the await protocol, and running them with or without asyncio."""
import asyncio
import collections.abc
import gc
import inspect
import pickle
import sys
import traceback
import types
import warnings
import weakref

import pytest

from fakes import (  # noqa: F401  (fixtures)
    CALL_IDS, CALLS, Record, Session, Suspend, Waits, drive, env, feedwells)

REUSE = "cannot reuse already awaited coroutine"


def _never_awaited(caught):
    return [(w.category, str(w.message)) for w in caught if "awaited" in str(w.message)]


def _assert_finished(coro):
    """A finished coroutine refuses to be resumed, by `send` and by `await`."""
    with pytest.raises(RuntimeError) as info:
        coro.send(None)
    assert str(info.value) == REUSE

    async def await_again():
        return await coro

    outer = await_again()
    with pytest.raises(RuntimeError) as info:
        outer.send(None)
    assert str(info.value) == REUSE


class DirectCrud:
    """A data-access object whose `read_sync_source` returns one given awaitable."""

    def __init__(self, awaitable, on_call):
        self.awaitable = awaitable
        self.on_call = on_call

    def read_sync_source(self, *args):
        self.on_call()
        return self.awaitable


# --- attributes -------------------------------------------------------------------------------

@pytest.mark.parametrize("name, args", CALLS, ids=CALL_IDS)
def test_attributes_of_new_coroutine(feedwells, env, name, args):
    coro = getattr(feedwells, name)(*args)
    try:
        assert coro.__name__ == name
        assert coro.__qualname__ == name
        assert coro.cr_code is getattr(feedwells, name).__code__
        assert coro.cr_running is False
        assert coro.cr_await is None
        assert isinstance(coro.cr_frame, types.FrameType)
    finally:
        coro.close()
    # None of the body runs before the first resumption.
    assert env.events == []


def test_running_and_awaiting_state(feedwells, env, monkeypatch):
    holder = {}
    seen = []
    suspend = env.suspend(yields=("tick",))
    monkeypatch.setattr(feedwells, "crud_feedwells", DirectCrud(
        suspend, lambda: seen.append(("crud", holder["coro"].cr_running))))
    env.Model.hook = lambda record: seen.append(
        ("validate", holder["coro"].cr_running, holder["coro"].cr_await))

    coro = holder["coro"] = feedwells.get_sync_source(1)
    assert coro.send(None) == "tick"
    assert coro.cr_running is False
    assert coro.cr_await is suspend
    assert isinstance(coro.cr_frame, types.FrameType)

    drive(coro)
    assert seen == [("crud", True), ("validate", True, None)]
    assert coro.cr_running is False
    assert coro.cr_await is None


def test_satisfies_the_coroutine_protocol(feedwells, env):
    coro = feedwells.get_sync_source(1)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert isinstance(coro, collections.abc.Awaitable)
        assert inspect.isawaitable(coro)
    finally:
        coro.close()


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_cannot_be_pickled(feedwells, env, protocol):
    coro = feedwells.get_sync_source(1)
    try:
        with pytest.raises((TypeError, pickle.PicklingError)):
            pickle.dumps(coro, protocol)
    finally:
        coro.close()


# --- send -------------------------------------------------------------------------------------

def test_runs_by_plain_send_without_event_loop(feedwells, env):
    coro = feedwells.get_sync_source(1)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert isinstance(stop.value.value, env.Model)
    assert stop.value.value.record is env.crud.results["read_sync_source"]
    _assert_finished(coro)


def _stop_iteration_of(coro, handling):
    """The StopIteration that finishing `coro` by send(None) raises, while `handling` (if any) is
    the exception being handled."""
    try:
        if handling is None:
            coro.send(None)
        else:
            try:
                raise handling
            except type(handling):
                coro.send(None)
    except StopIteration as stop:
        return stop
    raise AssertionError("the coroutine did not finish")


@pytest.mark.parametrize("handling", [None, ValueError("being handled")], ids=["nothing handled", "in except"])
@pytest.mark.parametrize("result", ["a model", None], ids=["value", "None"])
def test_returning_raises_stop_iteration_as_a_native_coroutine_does(feedwells, env, monkeypatch, result, handling):
    monkeypatch.setattr(feedwells, "SyncSourceReadV1", types.SimpleNamespace(model_validate=lambda record: result))

    async def native():
        return result

    got = _stop_iteration_of(feedwells.get_sync_source(1), handling)
    expected = _stop_iteration_of(native(), handling)
    assert type(got) is type(expected) is StopIteration
    assert (got.value, got.args) == (expected.value, expected.args)
    assert (got.__cause__, got.__context__, got.__suppress_context__) == (
        expected.__cause__, expected.__context__, expected.__suppress_context__)
    # The interpreter chains a returned None to the exception being handled, but not a value.
    assert got.__context__ is (handling if result is None else None)
    assert not hasattr(got, "__notes__") and vars(got) == {}


def test_send_reaches_the_awaited_object(feedwells, env):
    env.crud.pause = lambda: env.suspend(yields=("first", "second"))
    coro = feedwells.get_sync_source(1)
    assert coro.send(None) == "first"
    assert coro.send("a value") == "second"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert isinstance(stop.value.value, env.Model)
    assert [event[1] for event in env.of_kind("suspend.send")] == [None, "a value", None]


def test_first_send_must_be_none(feedwells, env):
    coro = feedwells.get_sync_source(1)
    with pytest.raises(TypeError) as info:
        coro.send("early")
    assert str(info.value) == "can't send non-None value to a just-started coroutine"
    _assert_finished(coro)
    assert env.events == []


def _finish_by_return(feedwells, env):
    coro = feedwells.get_sync_source(1)
    drive(coro)
    return coro


def _finish_by_error(feedwells, env):
    env.crud.errors["read_sync_source"] = LookupError("gone")
    coro = feedwells.get_sync_source(1)
    with pytest.raises(LookupError):
        drive(coro)
    return coro


def _finish_by_close_while_suspended(feedwells, env):
    env.crud.pause = lambda: env.suspend()
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    coro.close()
    return coro


def _finish_by_close_before_start(feedwells, env):
    coro = feedwells.get_sync_source(1)
    coro.close()
    return coro


def _finish_by_throw_before_start(feedwells, env):
    coro = feedwells.get_sync_source(1)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    return coro


@pytest.mark.parametrize("finish", [
    _finish_by_return, _finish_by_error, _finish_by_close_while_suspended,
    _finish_by_close_before_start, _finish_by_throw_before_start,
], ids=lambda f: f.__name__[len("_finish_by_"):])
def test_finished_coroutine_cannot_be_resumed(feedwells, env, finish):
    coro = finish(feedwells, env)
    _assert_finished(coro)


def test_awaiting_twice_under_asyncio(feedwells, env):
    async def main():
        coro = feedwells.get_sync_source(1)
        first = await coro
        with pytest.raises(RuntimeError) as info:
            await coro
        return first, str(info.value)

    first, message = asyncio.run(main())
    assert isinstance(first, env.Model)
    assert message == REUSE
    assert len(env.sessions.contexts) == 1


@pytest.mark.parametrize("where", ["awaited object", "body"])
@pytest.mark.parametrize("action", ["send", "throw"])
def test_resuming_while_executing(feedwells, env, where, action):
    holder = {}
    errors = []

    def reenter(*_):
        coro = holder["coro"]
        try:
            if action == "send":
                coro.send(None)
            else:
                coro.throw(KeyError("from inside"))
        except BaseException as exc:  # noqa: BLE001  (whatever it is, the test reports it)
            errors.append(exc)

    if where == "awaited object":
        env.crud.hooks["read_sync_source"] = reenter
    else:
        env.Model.hook = reenter
    coro = holder["coro"] = feedwells.get_sync_source(1)
    result = drive(coro)
    assert [(type(e), str(e)) for e in errors] == [(ValueError, "coroutine already executing")]
    # The refused resumption left the running coroutine alone.
    assert isinstance(result, env.Model)
    assert env.kinds() == ["open", "enter", "crud", "validate", "exit"]


def test_stop_iteration_leaving_body_becomes_runtime_error(feedwells, env):
    leaked = StopIteration("leaked")

    def hook(record):
        raise leaked

    env.Model.hook = hook
    coro = feedwells.get_sync_source(1)
    with pytest.raises(RuntimeError) as info:
        coro.send(None)
    assert str(info.value) == "generator raised StopIteration"
    assert info.value.__cause__ is leaked and info.value.__context__ is leaked
    # The session frame saw the StopIteration itself.
    (_, exc_type, exc, _), = env.of_kind("exit")
    assert exc_type is StopIteration and exc is leaked
    _assert_finished(coro)


# --- throw ------------------------------------------------------------------------------------

@pytest.mark.parametrize("args", [(), (ValueError, ValueError("v"), None, None)],
                         ids=["none", "four"])
def test_throw_argument_count(feedwells, env, args):
    coro = feedwells.get_sync_source(1)
    with pytest.raises(TypeError) as info:
        coro.throw(*args)
    assert str(info.value) == "throw takes between 1 and 3 positional arguments"
    # The refused call left the coroutine as it was: it still runs to its end.
    assert isinstance(drive(coro), env.Model)


def test_throw_before_start_finishes_without_running_body(feedwells, env):
    coro = feedwells.get_sync_source(1)
    error = KeyError("thrown")
    with pytest.raises(KeyError) as info:
        coro.throw(error)
    assert info.value is error
    assert env.events == []
    _assert_finished(coro)
    # Raised where the body begins, as into a Python coroutine that has not started: at the
    # function's first line.
    last = traceback.extract_tb(error.__traceback__)[-1]
    assert (last.name, last.lineno) == ("get_sync_source", feedwells.get_sync_source.__code__.co_firstlineno)


def test_throw_before_start_keeps_the_traceback_given(feedwells, env):
    """throw(type, value, traceback): the value leaves with the coroutine's entry in front of the
    traceback given, as it leaves a Python coroutine that has not started."""
    try:
        raise KeyError("elsewhere")
    except KeyError as elsewhere:
        given_tb = elsewhere.__traceback__

    async def native():
        pass

    def throw_into(coro):
        """Each entry of the raised traceback: its function and whether it is the one given."""
        given = ValueError("given")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the three-argument form
            with pytest.raises(ValueError) as info:
                coro.throw(ValueError, given, given_tb)
        assert info.value is given
        entries, tb = [], given.__traceback__
        while tb is not None:
            entries.append((tb.tb_frame.f_code.co_name, tb is given_tb))
            tb = tb.tb_next
        return entries

    here = "test_throw_before_start_keeps_the_traceback_given"
    assert throw_into(native()) == [("throw_into", False), ("native", False), (here, True)]
    assert throw_into(feedwells.get_sync_source(1)) == [
        ("throw_into", False), ("get_sync_source", False), (here, True)]
    assert env.events == []


@pytest.mark.parametrize("form", ["instance", "class"])
def test_throw_reaches_awaited_object_then_session(feedwells, env, form):
    env.crud.pause = lambda: env.suspend()
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    error = LookupError("thrown")
    with pytest.raises(LookupError) as info:
        coro.throw(error if form == "instance" else LookupError)
    (_, delivered), = env.of_kind("suspend.throw")
    assert type(delivered) is LookupError
    assert info.value is delivered
    if form == "instance":
        assert delivered is error
    (_, exc_type, exc, tb), = env.of_kind("exit")
    assert exc_type is LookupError and exc is delivered
    assert env.kinds()[-2:] == ["suspend.throw", "exit"]
    _assert_finished(coro)


def test_throw_handled_by_awaited_object_lets_body_go_on(feedwells, env):
    env.crud.pause = lambda: env.suspend(catch=True)
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(LookupError("handled below"))
    assert isinstance(stop.value.value, env.Model)
    assert env.of_kind("exit") == [("exit", None, None, None)]


class ThrowRecorder:
    """An awaited iterator that keeps waiting and records what its `throw` is given."""

    def __init__(self):
        self.thrown = []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "waiting"

    def throw(self, *args):
        self.thrown.append(args)
        return "still waiting"


class NeedsArgument(Exception):
    def __init__(self, detail):
        super().__init__(detail)


@pytest.mark.parametrize("args", [
    (KeyError,), (KeyError, "k"), (KeyError, None), (KeyError, "k", None), (NeedsArgument,),
], ids=["class", "class and value", "class and None", "with traceback None", "class that needs an argument"])
def test_throw_reaches_awaited_objects_throw_as_given(feedwells, env, monkeypatch, args):
    awaited = ThrowRecorder()
    monkeypatch.setattr(feedwells, "crud_feedwells", DirectCrud(awaited, lambda: None))
    coro = feedwells.get_sync_source(1)
    assert coro.send(None) == "waiting"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert coro.throw(*args) == "still waiting"
    assert awaited.thrown == [args]
    assert [w.category for w in caught] == [DeprecationWarning] * (len(args) > 1)
    coro.close()


def test_stop_iteration_thrown_before_start_leaves_as_it_is(feedwells, env):
    coro = feedwells.get_sync_source(1)
    stop = StopIteration("v")
    with pytest.raises(StopIteration) as info:
        coro.throw(stop)
    assert info.value is stop and info.value.value == "v"
    assert env.events == []
    _assert_finished(coro)


def test_stop_iteration_thrown_at_an_await_without_throw_completes_it(feedwells, env, monkeypatch):
    monkeypatch.setattr(feedwells, "crud_feedwells", DirectCrud(Waits(), lambda: None))
    record = Record(1)
    coro = feedwells.get_sync_source(1)
    assert coro.send(None) == "waiting"
    # The await gives the StopIteration's value and the body goes on with it.
    with pytest.raises(StopIteration) as stop:
        coro.throw(StopIteration(record))
    assert stop.value.value.record is record
    assert env.of_kind("exit") == [("exit", None, None, None)]


# --- close ------------------------------------------------------------------------------------

def test_close_before_start(feedwells, env):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = feedwells.get_sync_source(1)
        assert coro.close() is None
        del coro
        gc.collect()
    # Closing marks it finished: nothing runs and nothing warns about it.
    assert _never_awaited(caught) == []
    assert env.events == []


def test_close_while_suspended_closes_awaited_object_first(feedwells, env):
    env.crud.pause = lambda: env.suspend()
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    assert coro.close() is None
    assert env.kinds() == ["open", "enter", "crud", "suspend.send", "suspend.close", "exit"]
    (_, exc_type, exc, tb), = env.of_kind("exit")
    assert exc_type is GeneratorExit
    assert isinstance(exc, GeneratorExit)
    assert isinstance(tb, types.TracebackType)
    _assert_finished(coro)


def test_close_finished_coroutine_does_nothing(feedwells, env):
    coro = feedwells.get_sync_source(1)
    drive(coro)
    before = list(env.events)
    assert coro.close() is None
    assert env.events == before


def test_close_refused_when_body_awaits_again(feedwells, env):
    env.crud.pause = lambda: env.suspend()

    async def exit_hook(exc_type, exc, tb):
        if exc_type is GeneratorExit:
            await Suspend(env.events, yields=("again",))

    env.sessions.exit_hook = exit_hook
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    with pytest.raises(RuntimeError) as info:
        coro.close()
    assert str(info.value) == "coroutine ignored GeneratorExit"
    # The body is still inside __aexit__; once that ends, GeneratorExit leaves the body.
    with pytest.raises(GeneratorExit):
        coro.send(None)
    _assert_finished(coro)


# --- destruction ------------------------------------------------------------------------------

@pytest.mark.parametrize("name, args", CALLS, ids=CALL_IDS)
def test_never_awaited_warning(feedwells, env, name, args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = getattr(feedwells, name)(*args)
        del coro
        gc.collect()
    assert _never_awaited(caught) == [(RuntimeWarning, f"coroutine '{name}' was never awaited")]
    assert env.events == []


def test_destroyed_while_suspended_is_closed(feedwells, env):
    env.crud.pause = lambda: env.suspend()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = feedwells.get_sync_source(1)
        coro.send(None)
        del coro
        gc.collect()
    assert _never_awaited(caught) == []
    assert env.kinds()[-2:] == ["suspend.close", "exit"]
    assert env.of_kind("exit")[0][1] is GeneratorExit


def test_weak_references_die_before_a_dropped_suspended_coroutine_is_closed(feedwells, env):
    """As for a native coroutine: their callbacks run first, and the exit handler that closing
    runs cannot reach the dying coroutine through them."""
    env.crud.pause = lambda: env.suspend()
    seen = []

    async def exit_hook(exc_type, exc, tb):
        seen.append(("exit", exc_type, probe()))

    env.sessions.exit_hook = exit_hook
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    probe = weakref.ref(coro, lambda ref: seen.append(("callback",)))
    del coro
    assert seen == [("callback",), ("exit", GeneratorExit, None)]


def test_a_weak_reference_taken_while_a_dropped_coroutine_is_closed_dies_without_its_callback(feedwells, env):
    env.crud.pause = lambda: env.suspend()
    late, called = [], []

    async def exit_hook(exc_type, exc, tb):
        dying = [o for o in gc.get_objects() if type(o) is kind]
        late.append(weakref.ref(dying[0], lambda ref: called.append(ref)))

    env.sessions.exit_hook = exit_hook
    coro = feedwells.get_sync_source(1)
    kind = type(coro)
    coro.send(None)
    del coro
    assert len(late) == 1 and late[0]() is None
    assert called == []
    # The dead coroutine's memory goes to the objects made next: the reference stays dead, not
    # one of theirs.
    others = [feedwells.get_sync_source(1) for _ in range(100)]
    assert late[0]() is None
    for other in others:
        other.close()


def test_coroutine_objects_made_again_after_finished_or_finalised_ones_still_finalise(feedwells, env):
    """Objects of calls that ended are reused by later calls; whichever memory a coroutine gets,
    one dropped unawaited warns and one dropped while suspended is closed."""
    env.crud.pause = lambda: env.suspend()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            finished = [feedwells.get_sync_source(1) for _ in range(6)]
            for coro in finished:
                drive(coro)
            del finished, coro
            feedwells.get_sync_source(2)
            gc.collect()
            suspended = feedwells.get_sync_source(3)
            suspended.send(None)
            del suspended
            gc.collect()
    assert _never_awaited(caught) == [(RuntimeWarning, "coroutine 'get_sync_source' was never awaited")] * 3
    assert env.kinds().count("suspend.close") == 3


def test_error_while_closing_destroyed_coroutine_is_unraisable(feedwells, env, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    env.crud.pause = lambda: env.suspend()
    env.sessions.exit_error = error = OSError("session close failed")
    coro = feedwells.get_sync_source(1)
    coro.send(None)
    shown = repr(coro)
    del coro
    gc.collect()
    # Worded as the interpreter reports it for its own coroutines.
    assert [(report.exc_value, report.err_msg) for report in reported] == [
        (error, f"Exception ignored while closing generator {shown}")]


def test_never_awaited_warning_raised_as_an_error_is_unraisable(feedwells, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = feedwells.get_sync_source(1)
        shown = repr(coro)
        del coro
        gc.collect()
    assert [(type(r.exc_value), str(r.exc_value), r.err_msg) for r in reported] == [
        (RuntimeWarning, "coroutine 'get_sync_source' was never awaited",
         f"Exception ignored while finalizing coroutine {shown}")]


def test_finished_coroutine_releases_its_locals(feedwells, monkeypatch):
    refs = []

    class Context:
        def __init__(self):
            refs.append(weakref.ref(self))

        async def __aenter__(self):
            session = Session(1)
            refs.append(weakref.ref(session))
            return session

        async def __aexit__(self, *exc_info):
            return False

    class ReadOnce:
        async def read_sync_source(self, session, source_id):
            record = Record(source_id)
            refs.append(weakref.ref(record))
            return record

    class Model:
        @classmethod
        def model_validate(cls, record):
            return "model"

    monkeypatch.setattr(feedwells, "get_db_session_context", Context)
    monkeypatch.setattr(feedwells, "crud_feedwells", ReadOnce())
    monkeypatch.setattr(feedwells, "SyncSourceReadV1", Model)
    coro = feedwells.get_sync_source(1)
    assert drive(coro) == "model"
    gc.collect()
    # The coroutine object is still alive, but its context, session and record are gone.
    assert len(refs) == 3
    assert [ref() for ref in refs] == [None, None, None]


class AwaitedOnce:
    """An awaitable whose iterator (a Python generator, which its own traceback entries do not
    hold) yields once and then returns, raises, or raises what is thrown in; a weak reference to
    each iterator goes to `iterators`."""

    def __init__(self, iterators, ending):
        self.iterators = iterators
        self.ending = ending

    def __await__(self):
        iterator = self._wait()
        self.iterators.append(weakref.ref(iterator))
        return iterator

    def _wait(self):
        yield "tick"
        if self.ending == "raises":
            raise LookupError("read failed")
        return Record("read")


@pytest.mark.parametrize("ending", ["returns", "raises", "throw raises"])
def test_awaited_object_is_released_once_its_await_ends(feedwells, env, monkeypatch, ending):
    """Not only when the coroutine finishes: while the body waits at a later await (here the
    session's exit handler), the object it waited on before is gone."""
    iterators = []
    monkeypatch.setattr(feedwells, "crud_feedwells", DirectCrud(AwaitedOnce(iterators, ending), lambda: None))

    async def exit_hook(exc_type, exc, tb):
        await Suspend(env.events, yields=("in exit",))

    env.sessions.exit_hook = exit_hook
    coro = feedwells.get_sync_source(1)
    assert coro.send(None) == "tick"
    if ending == "throw raises":
        assert coro.throw(LookupError("thrown")) == "in exit"
    else:
        assert coro.send(None) == "in exit"
    gc.collect()
    assert len(iterators) == 1 and iterators[0]() is None
    assert coro.cr_await is not None
    if ending == "returns":
        assert isinstance(drive(coro), env.Model)
    else:
        with pytest.raises(LookupError):
            drive(coro)


# --- the await protocol -----------------------------------------------------------------------

def test_await_iterator_drives_the_same_execution(feedwells, env):
    env.crud.pause = lambda: env.suspend(yields=("first",))
    coro = feedwells.get_sync_source(1)
    waiter = coro.__await__()
    assert iter(waiter) is waiter
    for method in ("__next__", "send", "throw", "close"):
        assert callable(getattr(waiter, method))
    assert next(waiter) == "first"
    with pytest.raises(StopIteration) as stop:
        waiter.send("resumed")
    assert isinstance(stop.value.value, env.Model)
    assert ("suspend.send", "resumed") in env.events
    _assert_finished(coro)


@pytest.mark.parametrize("how", ["throw", "close"])
def test_await_iterator_throw_and_close(feedwells, env, how):
    env.crud.pause = lambda: env.suspend()
    coro = feedwells.get_sync_source(1)
    waiter = coro.__await__()
    next(waiter)
    if how == "throw":
        error = LookupError("through the waiter")
        with pytest.raises(LookupError) as info:
            waiter.throw(error)
        assert info.value is error
        expected = LookupError
    else:
        assert waiter.close() is None
        expected = GeneratorExit
    assert env.of_kind("exit")[0][1] is expected
    _assert_finished(coro)


class _AwaitsAnother:
    """An awaitable whose `__await__` hands out another coroutine's await iterator."""

    def __init__(self, coroutine):
        self.coroutine = coroutine

    def __await__(self):
        return self.coroutine.__await__()


def test_body_awaiting_a_module_await_iterator_sends_to_it(feedwells, env, monkeypatch):
    """A body that is handed a module coroutine's await iterator drives it as any other iterator:
    out through the inner coroutine's suspension, then on to its value."""
    env.crud.pause = lambda: env.suspend(yields=("inner waits",))
    listed = Record("listed")
    env.crud.results["list_feedwells"] = [listed]
    inner = feedwells.list_feedwells()

    class Through:
        list_feedwells = env.crud.list_feedwells

        def read_sync_source(self, session, source_id):
            return _AwaitsAnother(inner)

    monkeypatch.setattr(feedwells, "crud_feedwells", Through())
    outer = feedwells.get_sync_source(1)
    assert outer.send(None) == "inner waits"
    assert inner.cr_suspended and outer.cr_await is not inner
    assert outer.cr_await.cr_await is inner.cr_await
    model = drive(outer)
    (inner_model,) = model.record
    assert inner_model.record is listed
    _assert_finished(inner)
    _assert_finished(outer)
    assert env.kinds().count("exit") == 2


@pytest.mark.parametrize("with_coroutine", [False, True])
def test_await_iterator_type_cannot_be_instantiated(feedwells, env, with_coroutine):
    coro = feedwells.get_sync_source(1)
    try:
        waiter_type = type(coro.__await__())
        with pytest.raises(TypeError):
            waiter_type(*([coro] if with_coroutine else []))
    finally:
        coro.close()


class Value:
    """A result that can be watched for release."""


@pytest.fixture
def returns(feedwells, env, monkeypatch):
    """Makes get_sync_source return the given result."""
    def set_result(result):
        monkeypatch.setattr(feedwells, "SyncSourceReadV1", types.SimpleNamespace(model_validate=lambda record: result))
    return set_result


@pytest.mark.parametrize("result", [(1, 2), (), ValueError("a value"), [3], None], ids=repr)
def test_await_hands_back_the_value_as_it_is(feedwells, returns, result):
    """A tuple is not unpacked and an exception is not raised: `await` gives the value itself,
    every time."""
    returns(result)

    async def outer():
        return [await feedwells.get_sync_source(1) for _ in range(3)]

    assert drive(outer()) == [result] * 3
    assert all(got is result for got in drive(outer()))


def test_awaited_value_is_released_when_the_awaiting_code_drops_it(feedwells, env, monkeypatch):
    made = []
    monkeypatch.setattr(feedwells, "SyncSourceReadV1", types.SimpleNamespace(model_validate=lambda record: made.pop()))

    async def outer():
        dead = []
        for _ in range(3):
            made.append(Value())
            ref = weakref.ref(made[0])
            got = await feedwells.get_sync_source(1)
            assert got is ref()
            del got
            dead.append(ref() is None)
        return dead

    assert drive(outer()) == [True, True, True]


def _stop_of_await_iterator(coro):
    """The StopIteration that the await iterator's __next__ raises when `coro` returns."""
    waiter = coro.__await__()
    try:
        next(waiter)
    except StopIteration as stop:
        return stop
    raise AssertionError("the coroutine did not finish")


def test_await_iterator_returns_with_a_stop_iteration_as_a_native_one_does(feedwells, returns):
    returns("a model")

    async def native():
        return "a model"

    got, expected = _stop_of_await_iterator(feedwells.get_sync_source(1)), _stop_of_await_iterator(native())
    assert type(got) is type(expected) is StopIteration
    assert (got.value, got.args, got.__context__, got.__cause__) == (expected.value, expected.args, None, None)
    assert not hasattr(got, "__notes__") and vars(got) == {}


def test_stop_iteration_of_one_await_is_not_shared_with_the_next(feedwells, returns):
    """One that the caller changed and dropped leaves nothing behind, and one that the caller
    keeps, or whose arguments it keeps, stays as it was while other awaits return."""
    returns("first")
    first = _stop_of_await_iterator(feedwells.get_sync_source(1))
    first.add_note("a note")
    first.extra = "an attribute"
    first.__context__ = KeyError("context")
    hash(first.args)
    del first
    returns("second")
    kept = _stop_of_await_iterator(feedwells.get_sync_source(1))
    assert (kept.value, kept.args, kept.__context__) == ("second", ("second",), None)
    assert not hasattr(kept, "__notes__") and vars(kept) == {}
    assert hash(kept.args) == hash(("second",))
    assert [frame.f_code.co_name for frame, _ in traceback.walk_tb(kept.__traceback__)] == ["_stop_of_await_iterator"]
    kept_args = _stop_of_await_iterator(feedwells.get_sync_source(1)).args

    async def others():
        for result in ("third", "fourth"):
            returns(result)
            assert await feedwells.get_sync_source(1) == result

    drive(others())
    assert (kept.value, kept.args, kept_args) == ("second", ("second",), ("second",))


def test_stop_iteration_dropped_with_a_traceback_is_not_raised_again(feedwells, returns):
    """Caught and dropped before its await iterator goes, it holds the entry of the frame that
    caught it: each await's own has that one entry only, not those of the earlier ones too."""
    returns("a model")

    def entries_of_one_await():
        waiter = feedwells.get_sync_source(1).__await__()
        try:
            next(waiter)
        except StopIteration as stop:
            assert stop.value == "a model"
            entries = [frame.f_code.co_name for frame, _ in traceback.walk_tb(stop.__traceback__)]
        del waiter
        return entries

    assert [entries_of_one_await() for _ in range(3)] == [["entries_of_one_await"]] * 3


def _note(exception):
    exception.add_note("seen by the tool")


def _attribute(exception):
    exception.seen = True


def _context(exception):
    exception.__context__ = KeyError("the tool's")


@pytest.mark.parametrize("keeps, changes", [
    (False, None), (True, None), (False, _note), (False, _attribute), (False, _context),
], ids=["looks", "keeps", "adds a note", "sets an attribute", "sets a context"])
def test_stop_iteration_seen_by_a_monitoring_tool_carries_each_awaits_value(feedwells, returns, keeps, changes):
    """A tool sees the StopIteration of each `await` as it ends: the arguments that it hashes or
    keeps stay right for that await, and what it adds to one that it then drops does not come
    back with the next."""
    monitoring, tool = sys.monitoring, 5
    seen, kept = [], []

    def raised(code, offset, exception):
        if code.co_name == "outer" and type(exception) is StopIteration:
            args = exception.args
            # Read without making the instance dictionary, which would keep it from being reused.
            untouched = not hasattr(exception, "__notes__") and not hasattr(exception, "seen") and (
                exception.__context__ is None)
            seen.append((exception.value, args == (exception.value,), hash(args) == hash((exception.value,)),
                         untouched))
            del args
            if keeps:
                kept.append((exception, exception.value))
            if changes is not None:
                changes(exception)

    async def outer():
        for value in [("first",), ("second",), ("third",)]:
            returns(value)
            assert await feedwells.get_sync_source(1) == value

    monitoring.use_tool_id(tool, "stop iteration watcher")
    try:
        monitoring.register_callback(tool, monitoring.events.RAISE, raised)
        monitoring.set_events(tool, monitoring.events.RAISE)
        drive(outer())
    finally:
        monitoring.set_events(tool, 0)
        monitoring.free_tool_id(tool)
    assert seen == [(value, True, True, True) for value in [("first",), ("second",), ("third",)]]
    assert all(exception.value is value and exception.args == (value,) for exception, value in kept)


# --- asyncio ----------------------------------------------------------------------------------

def _really_suspend(env):
    env.sessions.pause = lambda: asyncio.sleep(0)
    env.crud.pause = lambda: asyncio.sleep(0)


def test_a_call_graph_goes_on_into_a_coroutine_that_python_code_awaits(feedwells, env):
    """Python code awaits the iterator that __await__ gives; walkers of cr_await go on through it
    into the body and what the body waits on, as for a Python coroutine."""
    env.crud.pause = lambda: asyncio.sleep(10)

    async def handler():
        return await feedwells.get_sync_source(1)

    async def main():
        task = asyncio.create_task(handler())
        await asyncio.sleep(0)
        graph = asyncio.capture_call_graph(task)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return [entry.frame.f_code.co_name for entry in graph.call_stack]

    names = asyncio.run(main())
    assert names[0] == "sleep" and names[-2:] == ["get_sync_source", "handler"]


def test_runs_under_asyncio_run(feedwells, env):
    _really_suspend(env)
    result = asyncio.run(feedwells.get_sync_source(5))
    assert isinstance(result, env.Model)
    assert env.kinds() == ["open", "enter", "crud", "validate", "exit"]


def test_concurrent_calls_have_their_own_sessions(feedwells, env):
    _really_suspend(env)
    env.crud.results["list_feedwells"] = [Record("a")]

    async def main():
        return await asyncio.gather(
            feedwells.list_feedwells(), feedwells.get_sync_source(1),
            feedwells.delete_sync_source(2))

    listing, model, deleted = asyncio.run(main())
    assert [item.record.label for item in listing] == ["a"]
    assert isinstance(model, env.Model)
    assert deleted is None
    sessions = [context.session for context in env.sessions.contexts]
    assert len(sessions) == 3
    assert sorted(call[2][0].number for call in env.of_kind("crud")) == [1, 2, 3]
    assert [event[1:] for event in env.of_kind("exit")] == [(None, None, None)] * 3
    # The three ran interleaved: all sessions were opened before the first was closed.
    kinds = env.kinds()
    assert kinds.index("exit") > max(i for i, kind in enumerate(kinds) if kind == "open")


def test_cancellation_reaches_the_session(feedwells, env):
    async def main():
        entered = asyncio.Event()
        never = asyncio.Event()

        async def wait():
            entered.set()
            await never.wait()

        env.crud.pause = wait
        task = asyncio.ensure_future(feedwells.get_sync_source(1))
        await entered.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    (_, exc_type, exc, _), = env.of_kind("exit")
    assert exc_type is asyncio.CancelledError
    assert isinstance(exc, asyncio.CancelledError)


def test_generator_exit_thrown_in_closes_the_awaited_object_instead(feedwells, env, monkeypatch):
    # As the interpreter does: the awaited object is closed, not thrown into, and GeneratorExit
    # is then raised where the body waits.
    awaited = env.suspend()
    monkeypatch.setattr(env.crud, "read_sync_source", lambda *args: awaited)
    coroutine = feedwells.get_sync_source(1)
    coroutine.send(None)
    with pytest.raises(GeneratorExit):
        coroutine.throw(GeneratorExit)
    assert [kind for kind in env.kinds() if kind.startswith("suspend.")] == ["suspend.send", "suspend.close"]
    assert [exit[1] for exit in env.of_kind("exit")] == [GeneratorExit]
