"""Monitoring tools see the modules' functions: sys.monitoring events for each start, resumption,
yield, return, raise and unwind, with the function's code object; cProfile counts the calls and
attributes the callees' time; setprofile-based profilers keep working."""
import contextlib
import cProfile
import gc
import profile
import pstats
import sys

import pytest

from fakes import SOURCE_PATH, drive, env, feedwells  # noqa: F401  (fixtures)

MONITORING = sys.monitoring
EVENTS = {
    "start": MONITORING.events.PY_START,
    "resume": MONITORING.events.PY_RESUME,
    "throw": MONITORING.events.PY_THROW,
    "yield": MONITORING.events.PY_YIELD,
    "return": MONITORING.events.PY_RETURN,
    "raise": MONITORING.events.RAISE,
    "unwind": MONITORING.events.PY_UNWIND,
}
TOOL = 4


@contextlib.contextmanager
def tool(callbacks):
    """Registers a tool with `callbacks` ({event name: callback}) for the block."""
    MONITORING.use_tool_id(TOOL, "test tool")
    try:
        for name, callback in callbacks.items():
            MONITORING.register_callback(TOOL, EVENTS[name], callback)
        MONITORING.set_events(TOOL, sum(EVENTS[name] for name in callbacks))
        yield
    finally:
        MONITORING.set_events(TOOL, 0)
        MONITORING.free_tool_id(TOOL)


@pytest.fixture
def seen():
    """Registers a tool that records (event, function name) for code of the modules."""
    events = []

    def recorder(name):
        def record(code, *_):
            if code.co_filename.startswith("src/vornal_api/"):
                events.append((name, code.co_name, code.co_firstlineno))
        return record

    with tool({name: recorder(name) for name in EVENTS}):
        yield events


def logs_module():
    from vornal_api.python_api.admin import logs
    return logs


def kinds(events, name):
    return [event for event, function, _ in events if function == name]


def test_coroutine_reports_each_passage(feedwells, env, seen):
    env.crud.pause = lambda: env.suspend(yields=("first", "second"))
    assert drive(feedwells.get_sync_source(3)).record is env.crud.results["read_sync_source"]
    assert kinds(seen, "get_sync_source") == ["start", "yield", "resume", "yield", "resume", "return"]
    first_line = feedwells.get_sync_source.__code__.co_firstlineno
    assert {line for _, name, line in seen if name == "get_sync_source"} == {first_line}


def test_coroutine_reports_throw_and_unwind(feedwells, env, seen):
    env.crud.pause = lambda: env.suspend()
    coroutine = feedwells.get_sync_source(3)
    coroutine.send(None)
    with pytest.raises(ValueError):
        coroutine.throw(ValueError("stop"))
    assert kinds(seen, "get_sync_source") == ["start", "yield", "throw", "raise", "unwind"]


@pytest.mark.parametrize("name, call, expected", [
    ("_iter_log_records", lambda logs: list(logs._iter_log_records(iter(["a", "b"]))),
     ["start", "yield", "resume", "return"]),
    ("get_recent_log_lines", lambda logs: logs.get_recent_log_lines(logs.LogService.api, 0), ["start", "return"]),
    ("get_recent_log_lines", lambda logs: logs.get_recent_log_lines("no such service", 1), ["start", "raise", "unwind"]),
], ids=["generator", "plain", "plain raising"])
def test_generators_and_plain_functions_report_each_passage(name, call, expected, seen, tmp_path, monkeypatch):
    monkeypatch.setenv("VORNAL_LOG_DIR", str(tmp_path))
    (tmp_path / "vornal_api.log").write_text("")
    try:
        call(logs_module())
    except KeyError:
        pass
    assert kinds(seen, name) == expected


def test_nothing_is_reported_for_calls_that_do_not_run(feedwells, env, seen):
    with pytest.raises(TypeError):
        feedwells.get_sync_source(3).send("not None")
    with pytest.raises(TypeError):
        feedwells.get_sync_source("3")
    assert seen == []
    finished = feedwells.get_sync_source(3)
    drive(finished)
    seen.clear()
    with pytest.raises(RuntimeError):
        finished.send(None)
    assert seen == []


# Where a body reports RAISE differs from a Python body (a Python loop reports the StopIteration
# that ends it), so comparisons with Python bodies leave it out.
PASSAGE_EVENTS = [name for name in EVENTS if name != "raise"]


def reported(code, run, trigger=None, action=None):
    """The passage events that a tool gets for `code` while `run()` runs, each as (event, whether
    one of the tool's callbacks was running); the callback for a start of `trigger` (a code object)
    made outside a callback calls `action`."""
    events, in_callback = [], []

    def recorder(name):
        def record(reported_code, *_):
            if reported_code is code:
                events.append((name, bool(in_callback)))
            if reported_code is trigger and name == "start" and not in_callback:
                in_callback.append(True)
                try:
                    action()
                finally:
                    in_callback.pop()
        return record

    with tool({name: recorder(name) for name in PASSAGE_EVENTS}):
        run()
    return events


def native_iter_log_records(raw_lines):
    """`_iter_log_records` written in Python."""
    pattern = logs_module()._RECORD_START
    buffer = []
    for raw_line in raw_lines:
        line = raw_line.rstrip("\n")
        if pattern.match(line) and buffer:
            yield "\n".join(buffer)
            buffer = []
        buffer.append(line)
    if buffer:
        yield "\n".join(buffer)


def native_get_sync_source(feedwells):
    """`get_sync_source` written in Python over the module's names."""
    async def get_sync_source(source_id):
        async with feedwells.get_db_session_context() as session:
            record = await feedwells.crud_feedwells.read_sync_source(session, source_id)
            return feedwells.SyncSourceReadV1.model_validate(record)
    return get_sync_source


class LinesThen:
    """An iterator over `lines` that calls `at_end` when they run out, inside the passage of the
    body reading it."""

    def __init__(self, lines, at_end):
        self.lines = list(lines)
        self.at_end = at_end

    def __iter__(self):
        return self

    def __next__(self):
        if not self.lines:
            self.at_end()
            raise StopIteration
        return self.lines.pop(0)


def no_hook_work(*_):
    return None


HOOKS = pytest.mark.parametrize("set_hook, get_hook",
                                [(sys.setprofile, sys.getprofile), (sys.settrace, sys.gettrace)],
                                ids=["setprofile", "settrace"])


@HOOKS
def test_hooks_get_no_reports_and_the_tools_get_all(set_hook, get_hook, seen):
    """A setprofile or settrace hook would take the module function's reports for its caller's
    frame, so it gets none of them; the monitoring tools get them on the hook's thread too."""
    hooked = []

    def hook(frame, event, arg):
        hooked.append((event, frame.f_code.co_name))
        return hook

    group = logs_module()._iter_log_records

    def caller():
        return list(group(iter(["a\n", "b\n"])))

    previous = get_hook()
    set_hook(hook)
    try:
        caller()
    finally:
        set_hook(previous)
    calls_and_returns = [event for event, name in hooked if name == "caller" and event in ("call", "return")]
    assert calls_and_returns == ["call", "return"]
    assert kinds(seen, "_iter_log_records") == ["start", "yield", "resume", "return"]


@HOOKS
@pytest.mark.parametrize("before, after", [(None, no_hook_work), (no_hook_work, None)],
                         ids=["installed", "removed"])
def test_a_hook_installed_or_removed_mid_passage_leaves_the_passages_whole(set_hook, get_hook, before, after):
    """A setprofile or settrace hook that comes or goes while a body runs (a breakpoint, coverage
    started inside a data-access method) changes nothing for the other tools: they get every
    passage from its start to its end, as for a Python generator."""
    previous = get_hook()

    def events_of(function):
        def run():
            set_hook(before)
            try:
                assert list(function(LinesThen(["a\n", "b\n"], lambda: set_hook(after)))) == ["a\nb"]
            finally:
                set_hook(previous)
        return reported(function.__code__, run)

    assert events_of(logs_module()._iter_log_records) == events_of(native_iter_log_records)


def calls_itself_from_its_start_callback(function, env):
    """The tool's callback for the function's start runs the function too: (code, run, trigger,
    action)."""
    def run():
        assert list(function(iter(["a\n", "b\n"]))) == ["a\nb"]
    return function.__code__, run, function.__code__, run


def another_call():
    return None


def collects_a_waiting_coroutine_from_a_callback(function, env):
    """A coroutine waits in a reference cycle; the tool's callback for another function's start
    collects it: (code, run, trigger, action)."""
    env.crud.pause = lambda: env.suspend()
    cycle = [function(3)]
    cycle.append(cycle)
    cycle[0].send(None)
    return function.__code__, another_call, another_call.__code__, gc.collect


@pytest.mark.parametrize("scenario, functions", [
    (calls_itself_from_its_start_callback,
     lambda feedwells: (logs_module()._iter_log_records, native_iter_log_records)),
    (collects_a_waiting_coroutine_from_a_callback,
     lambda feedwells: (feedwells.get_sync_source, native_get_sync_source(feedwells))),
], ids=["function called by the callback", "coroutine collected by the callback"])
def test_nothing_is_reported_while_a_tools_callback_runs(scenario, functions, feedwells, env):
    """Code run by a tool's callback reports nothing, as the interpreter reports nothing for Python
    code run there: else the callback would be entered again from within itself."""
    module_function, native_function = functions(feedwells)
    gc.disable()  # the cycle is collected by the callback, not before
    try:
        module_events = reported(*scenario(module_function, env))
        native_events = reported(*scenario(native_function, env))
    finally:
        gc.enable()
    assert module_events == native_events


@pytest.fixture
def refusing_tool():
    def refuse(code, offset):
        if code.co_filename.startswith("src/vornal_api/"):
            raise LookupError("tool refused")

    with tool({"start": refuse}):
        yield


def test_an_error_raised_by_a_tool_propagates_and_the_body_does_not_run(feedwells, env, monkeypatch,
                                                                         refusing_tool):
    """The error is raised at the body's start: the body leaves with it, and a coroutine is then
    finished, as a Python one is."""
    monkeypatch.setattr(feedwells, "get_sync_connectors", lambda: env.events.append("connectors") or {})
    with pytest.raises(LookupError, match="tool refused"):
        feedwells.list_sync_source_definitions()
    coroutine = feedwells.get_sync_source(3)
    with pytest.raises(LookupError, match="tool refused") as raised:
        coroutine.send(None)
    assert [entry.name for entry in raised.traceback][-2:] == ["get_sync_source", "refuse"]
    assert coroutine.cr_running is False and coroutine.cr_frame is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    assert env.events == []


def refused_passages(code, event, run):
    """What a tool whose `event` callback raises LookupError the first time it is called for
    `code` is told of `code`, and what `run` (given a list to record into) sees meanwhile."""
    told, seen = [], []

    def recorder(name):
        def record(reported_code, *_):
            if reported_code is code:
                told.append(name)
                if name == event and told.count(name) == 1:
                    raise LookupError(f"tool refused the {name}")
        return record

    with tool({name: recorder(name) for name in EVENTS}):
        run(seen)
    return told, seen


def outcome_of(step):
    try:
        return "got", step()
    except StopIteration as stop:
        return "stop", type(stop.value).__name__
    except Exception as error:  # noqa: BLE001 (what the caller sees is compared)
        return type(error).__name__, str(error)


def stepped_generator(function):
    def run(seen):
        generator = function(iter(RECORDS + RECORDS))
        seen.extend(outcome_of(lambda: next(generator)) for _ in range(2))
        seen.append(outcome_of(lambda: generator.throw(KeyError("thrown"))))
        seen.extend(outcome_of(lambda: next(generator)) for _ in range(3))
    return run


def stepped_coroutine(function, env):
    def run(seen):
        env.events.clear()
        env.crud.pause = lambda: env.suspend(yields=("first", "second", "third"))
        coroutine = function(3)
        seen.extend(outcome_of(lambda: coroutine.send(None)) for _ in range(2))
        seen.append(outcome_of(lambda: coroutine.throw(KeyError("thrown"))))
        seen.extend(outcome_of(lambda: coroutine.send(None)) for _ in range(3))
        # The session's calls, with the type of error that its exit handler gets
        seen.append([(event[0], event[1] and event[1].__name__) if event[0] == "exit" else event[0]
                     for event in env.events])
    return run


def native_list_sync_source_definitions():
    return []


def called_once(function):
    def run(seen):
        seen.append(outcome_of(function))
    return run


def test_an_error_raised_by_a_tools_callback_is_raised_in_the_body_as_for_a_python_body(feedwells, env,
                                                                                         monkeypatch):
    """A start, resume, yield, return, raise, unwind or throw callback that raises: the error
    is raised in the body where the passage is, as the interpreter raises it in a Python frame.
    The body leaves with it (reported as raised and unwound), or, where it waits, lets go of what
    it waited on and its session's exit handler gets the error. Compared, event by event and
    outcome by outcome, with the same bodies written in Python."""
    logs = logs_module()
    monkeypatch.setattr(feedwells, "get_sync_connectors", dict)
    differing = []
    for module_function, native_function, run_of, events in [
        (feedwells.list_sync_source_definitions, native_list_sync_source_definitions, called_once, EVENTS),
        (logs._iter_log_records, native_iter_log_records, stepped_generator, EVENTS),
        # The coroutine reports a raise as the error leaves it, after its session's exit handler
        # has seen the error, where a Python body reports it where it is raised. A debug
        # interpreter's own await stops at an assertion when its yield report fails.
        (feedwells.get_sync_source, native_get_sync_source(feedwells), lambda f: stepped_coroutine(f, env),
         [name for name in PASSAGE_EVENTS if not (name == "yield" and hasattr(sys, "gettotalrefcount"))]),
    ]:
        for event in events:
            native = refused_passages(native_function.__code__, event, run_of(native_function))
            module = refused_passages(module_function.__code__, event, run_of(module_function))
            if module != native:
                differing.append((module_function.__name__, event))
    assert differing == []


def test_an_error_raised_by_a_tools_return_callback_takes_the_place_of_the_result(feedwells, monkeypatch):
    """As for a Python function, the caller gets the tool's error, not the result."""
    def refuse(code, offset, value):
        if code.co_filename.startswith("src/vornal_api/"):
            raise LookupError("tool refused the return")

    monkeypatch.setattr(feedwells, "get_sync_connectors", lambda: {})
    with tool({"return": refuse}):
        with pytest.raises(LookupError, match="tool refused the return"):
            feedwells.list_sync_source_definitions()


def test_close_ends_quietly_when_a_tools_unwind_callback_raises_stop_iteration():
    """The unwind callback's error takes the place of the GeneratorExit leaving the closed body;
    a StopIteration there still means that the generator ended, so close() returns None. (The
    interpreter's own generators are not compared here: this path trips an assertion of the
    debug interpreter.)"""
    logs = logs_module()
    function = logs._iter_log_records
    generator = function(iter(RECORDS + RECORDS))
    next(generator)

    def stop(code, offset, exception):
        if code is function.__code__:
            raise StopIteration("from the tool")

    with tool({"unwind": stop}):
        assert outcome_of(generator.close) == ("got", None)
    assert generator.gi_frame is None


def profiled_job(feedwells, env):
    """Three reads, each suspending once in the data layer, and a listing; run with `drive`."""
    env.crud.pause = lambda: env.suspend(yields=("tick",))

    async def job():
        for source_id in range(3):
            await feedwells.get_sync_source(source_id)
        return feedwells.list_sync_source_definitions()

    return job()


def test_cprofile_counts_calls_and_attributes_callees(feedwells, env):
    profiler = cProfile.Profile()
    profiler.runcall(drive, profiled_job(feedwells, env))
    stats = pstats.Stats(profiler).stats
    ours = {key[2]: key for key in stats if key[0] == SOURCE_PATH}
    get_key = ours["get_sync_source"]
    assert get_key[1] == feedwells.get_sync_source.__code__.co_firstlineno
    # Each of the three calls starts once and resumes once after the data layer's tick.
    assert stats[get_key][1] == 6
    callees = {key[2] for key, value in stats.items() if get_key in value[4]}
    assert {"__call__", "read_sync_source", "model_validate"} <= callees
    assert stats[ours["list_sync_source_definitions"]][1] == 1


def test_setprofile_based_profiler_keeps_working(feedwells, env):
    profiler = profile.Profile()
    profiler.runcall(drive, profiled_job(feedwells, env))
    assert any(key[2] == "read_sync_source" for key in pstats.Stats(profiler).stats)


def carried_values(code, run):
    """The yield and return events that a tool gets for `code` while `run()` runs, each with the
    value it carries."""
    events = []

    def recorder(name):
        def record(reported_code, offset, value):
            if reported_code is code:
                events.append((name, value))
        return record

    with tool({name: recorder(name) for name in ("yield", "return")}):
        run()
    return events


RECORDS = ["2024-01-01 00:00:00,000 first\n", "2024-01-01 00:00:01,000 second\n"]


def test_yields_and_returns_carry_the_values_that_leave_the_body(feedwells, env, tmp_path, monkeypatch):
    """A tool gets what each passage hands out, as for a Python body: the generator's records, what
    the awaited object yields on the coroutine's behalf and the coroutine's result, the plain
    function's result."""
    def records_of(function):
        return carried_values(function.__code__, lambda: list(function(iter(RECORDS))))

    assert records_of(logs_module()._iter_log_records) == records_of(native_iter_log_records)
    assert [value for _, value in records_of(native_iter_log_records)] == [line.rstrip("\n") for line in RECORDS] + [None]

    env.crud.pause = lambda: env.suspend(yields=("first", "second"))
    results = []
    events = carried_values(feedwells.get_sync_source.__code__,
                            lambda: results.append(drive(feedwells.get_sync_source(3))))
    assert events == [("yield", "first"), ("yield", "second"), ("return", results[0])]
    assert events[-1][1] is results[0]

    monkeypatch.setenv("VORNAL_LOG_DIR", str(tmp_path))
    (tmp_path / "vornal_api.log").write_text("")
    logs = logs_module()
    results = []
    events = carried_values(logs.get_recent_log_lines.__code__,
                            lambda: results.append(logs.get_recent_log_lines(logs.LogService.api, 1)))
    assert events == [("return", results[0])] and events[0][1] is results[0]


def test_an_event_disabled_by_a_tool_stays_off_for_the_function_until_events_restart():
    """A tool that answers DISABLE to a function's start (a coverage tool that has seen it) is not
    told of that function's starts again, while its other events still come, until
    sys.monitoring.restart_events(), as for a Python function."""
    def events_of(function):
        code, events = function.__code__, []

        def recorder(name):
            def record(reported_code, *_):
                if reported_code is code:
                    events.append(name)
                    return MONITORING.DISABLE if name == "start" else None
            return record

        with tool({name: recorder(name) for name in ("start", "yield", "return")}):
            for _ in range(2):
                list(function(iter(RECORDS[:1])))
            MONITORING.restart_events()
            list(function(iter(RECORDS[:1])))
        return events

    expected = events_of(native_iter_log_records)
    assert expected == ["start", "yield", "return", "yield", "return", "start", "yield", "return"]
    assert events_of(logs_module()._iter_log_records) == expected
