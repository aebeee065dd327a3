"""Edge cases of the frame where outside code reaches back into it: a module dropped from
sys.modules, an awaited object that resumes its awaiter, generator-based awaitables, and context
managers whose special methods are static or live on a metaclass."""
import gc
import importlib
import sys
import warnings
import weakref

import pytest

from fakes import Ready, drive
from fresh_interpreter import run_python
from recording_fakes import kept_namespace

LOGS = "vornal_api.python_api.admin.logs"


def test_module_dropped_from_sys_modules_is_the_one_imported_again():
    module = importlib.import_module(LOGS)
    probe = weakref.ref(module)
    parent = importlib.import_module("vornal_api.python_api.admin")
    del sys.modules[LOGS]
    delattr(parent, "logs")
    del module
    gc.collect()
    assert probe() is not None
    assert importlib.import_module(LOGS) is probe()


class Reentrant:
    """An awaited iterator whose `close` or `throw` lookup resumes the coroutine awaiting it."""

    def __init__(self, attribute):
        self.attribute = attribute
        self.coroutine = None
        self.errors = []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"

    def send(self, value):
        return "tick"

    def __getattr__(self, name):
        if name != self.attribute:
            raise AttributeError(name)
        try:
            self.coroutine.send("resumed from inside")
        except ValueError as error:
            self.errors.append(str(error))
        raise AttributeError(name)


@pytest.fixture
def feedwells(monkeypatch):
    module = importlib.import_module("vornal_api.python_api.sync.feedwells")

    class Context:
        async def __aenter__(self):
            return "session"

        async def __aexit__(self, *exc_info):
            return False

    monkeypatch.setattr(module, "get_db_session_context", Context)
    monkeypatch.setattr(module.SyncSourceReadV1, "model_validate", staticmethod(lambda record: record),
                        raising=False)
    return module


class ReentrantThrow(Reentrant):
    """An awaited iterator whose own `throw` resumes the coroutine awaiting it, then raises what
    it was given."""

    def __init__(self):
        super().__init__(attribute=None)

    def throw(self, error):
        try:
            self.coroutine.send("resumed from inside")
        except ValueError as refused:
            self.errors.append(str(refused))
        raise error


@pytest.mark.parametrize("make_awaited, finish", [
    (lambda: Reentrant("close"), lambda coroutine: coroutine.close()),
    (lambda: Reentrant("throw"), lambda coroutine: coroutine.throw(KeyError("stop"))),
    (ReentrantThrow, lambda coroutine: coroutine.throw(KeyError("stop"))),
], ids=["close looked up", "throw looked up", "throw called"])
def test_awaited_object_resuming_its_awaiter_during_close_or_throw(feedwells, monkeypatch, make_awaited, finish):
    awaited = make_awaited()

    class Crud:
        def read_sync_source(self, session, source_id):
            return awaited

    monkeypatch.setattr(feedwells, "crud_feedwells", Crud())
    coroutine = awaited.coroutine = feedwells.get_sync_source(1)
    assert coroutine.send(None) == "tick"
    try:
        finish(coroutine)
    except KeyError:
        pass
    assert awaited.errors == ["coroutine already executing"]
    assert coroutine.cr_frame is None  # finished, not left half-run


class CloseLookupFails(Reentrant):
    """An awaited iterator whose `close` cannot even be looked up."""

    def __init__(self):
        super().__init__("close")

    def __getattr__(self, name):
        if name == "close":
            raise ValueError("close cannot be looked up")
        raise AttributeError(name)


def close(coroutine):
    return coroutine.close()


def throw_generator_exit(coroutine):
    try:
        coroutine.throw(GeneratorExit)
    except GeneratorExit as error:
        return type(error)


@pytest.mark.parametrize("finish, outcome", [(close, None), (throw_generator_exit, GeneratorExit)])
def test_a_failed_close_lookup_is_unraisable_and_closing_goes_on(feedwells, monkeypatch, finish, outcome):
    awaited = CloseLookupFails()
    exits = []

    class Context:
        async def __aenter__(self):
            return "session"

        async def __aexit__(self, exc_type, exc, traceback):
            exits.append(exc_type)
            return False

    class Crud:
        def read_sync_source(self, session, source_id):
            return awaited

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(report))
    monkeypatch.setattr(feedwells, "get_db_session_context", Context)
    monkeypatch.setattr(feedwells, "crud_feedwells", Crud())
    coroutine = feedwells.get_sync_source(1)
    assert coroutine.send(None) == "tick"
    assert finish(coroutine) is outcome
    # Worded as the interpreter reports it for its own coroutines.
    assert [(type(r.exc_value), str(r.exc_value), r.err_msg, r.object) for r in unraisable] == [
        (ValueError, "close cannot be looked up", f"Exception ignored while closing generator {awaited!r}", None)]
    assert exits == [GeneratorExit]
    assert coroutine.cr_frame is None


def test_awaiting_a_generator_based_awaitable_keeps_no_reference(feedwells, monkeypatch):
    class Ready:
        def __await__(self):
            return 5
            yield

    class Crud:
        def read_sync_source(self, session, source_id):
            return Ready()

    monkeypatch.setattr(feedwells, "crud_feedwells", Crud())
    code = Ready.__await__.__code__
    before = sys.getrefcount(code)
    for _ in range(100):
        assert drive(feedwells.get_sync_source(1)) == 5
    assert sys.getrefcount(code) == before


class _Lines:
    def __init__(self):
        self.exits = []

    def __iter__(self):
        return iter(["line\n"])


class _Path:
    name = "service.log"

    def __init__(self, opened):
        self.opened = opened
        self.parent = self

    def __truediv__(self, other):
        return type("Missing", (), {"exists": lambda self: False})()

    def open(self, *args, **kwargs):
        return self.opened


def test_static_exit_method_receives_the_exit_arguments():
    logs = importlib.import_module(LOGS)
    seen = []

    class Opened(_Lines):
        def __enter__(self):
            return self

        @staticmethod
        def __exit__(exc_type, exc, tb):
            seen.append(exc_type)
            return False

    assert list(logs._iter_rotated_and_current(_Path(Opened()))) == ["line\n"]
    assert seen == [None]


def test_special_methods_on_the_metaclass_only_are_not_a_context_manager():
    logs = importlib.import_module(LOGS)

    class Meta(type):
        def __enter__(cls):
            return cls

        def __exit__(cls, *exc_info):
            return False

    class Opened(_Lines, metaclass=Meta):
        pass

    with pytest.raises(TypeError, match=r"does not support the context manager protocol \(missed __exit__ method\)"):
        list(logs._iter_rotated_and_current(_Path(Opened())))


class _AsyncEnterOnly:
    async def __aenter__(self):
        return self


class _AsyncExitOnly:
    async def __aexit__(self, *exc_info):
        return False


class _AsyncManager(_AsyncEnterOnly, _AsyncExitOnly):
    pass


@pytest.mark.parametrize("manager, suggested", [
    (_AsyncManager, True), (_AsyncEnterOnly, False), (_AsyncExitOnly, False),
], ids=["both asynchronous methods", "__aenter__ only", "__aexit__ only"])
def test_with_suggests_async_with_only_for_a_whole_asynchronous_manager(manager, suggested):
    # As the interpreter's with statement: one method of the other protocol is no suggestion.
    logs = importlib.import_module(LOGS)
    opened = manager()
    with pytest.raises(TypeError) as info:
        list(logs._iter_rotated_and_current(_Path(opened)))
    with pytest.raises(TypeError) as expected:
        with opened:
            pass
    assert str(info.value) == str(expected.value)
    assert ("Did you mean to use 'async with'?" in str(info.value)) is suggested


def test_with_looks_exit_up_before_enter(monkeypatch):
    # As the interpreter's with statement: an object with neither method is missing __exit__,
    # in a generator's block as in a plain session block.
    missing_exit = r"^'object' object does not support the context manager protocol \(missed __exit__ method\)$"
    logs = importlib.import_module(LOGS)
    with pytest.raises(TypeError, match=missing_exit):
        list(logs._iter_rotated_and_current(_Path(object())))
    keychits = importlib.import_module("vornal_api.python_api.auth.local.keychits")
    monkeypatch.setattr(keychits, "get_db_session_context", object)
    with pytest.raises(TypeError, match=missing_exit):
        drive(keychits.list_keychits())


def test_functions_pickle_by_reference():
    import pickle

    feedwells = importlib.import_module("vornal_api.python_api.sync.feedwells")
    logs = importlib.import_module(LOGS)
    for function in (feedwells.get_sync_source, logs.get_recent_log_lines):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_cr_await_is_none_while_the_awaited_object_runs(feedwells, monkeypatch):
    seen = []

    class Watching:
        def __await__(self):
            seen.append(coroutine.cr_await)
            yield "tick"
            seen.append(coroutine.cr_await)
            return 1

    class Crud:
        def read_sync_source(self, session, source_id):
            return Watching()

    monkeypatch.setattr(feedwells, "crud_feedwells", Crud())
    coroutine = feedwells.get_sync_source(1)
    assert coroutine.send(None) == "tick"
    assert coroutine.cr_await is not None
    with pytest.raises(StopIteration):
        coroutine.send(None)
    assert seen == [None, None]


def test_module_names_follow_every_change_of_the_namespace_and_the_builtins(feedwells, monkeypatch):
    """A name is looked up in the namespace, then the builtins; whatever changes either one
    counts from the next call on, also after the same name was found many times before."""
    import builtins

    def model(tag):
        return type("Model", (), {"model_validate": staticmethod(lambda record: (tag, record))})

    class Crud:
        def read_sync_source(self, session, source_id):
            return Ready(source_id)

    def result():
        for _ in range(3):
            value = drive(feedwells.get_sync_source(4))
        return value

    with kept_namespace(feedwells) as namespace:
        namespace.update(crud_feedwells=Crud(), SyncSourceReadV1=model("module"))
        assert result() == ("module", 4)
        del namespace["SyncSourceReadV1"]
        monkeypatch.setattr(builtins, "SyncSourceReadV1", model("builtins"), raising=False)
        assert result() == ("builtins", 4)
        monkeypatch.setattr(builtins, "SyncSourceReadV1", model("builtins again"))
        assert result() == ("builtins again", 4)
        feedwells.__dict__.update(SyncSourceReadV1=model("updated"))
        assert result() == ("updated", 4)
        del feedwells.SyncSourceReadV1
        monkeypatch.delattr(builtins, "SyncSourceReadV1")
        with pytest.raises(NameError, match="name 'SyncSourceReadV1' is not defined"):
            drive(feedwells.get_sync_source(4))


def test_a_name_bound_in_the_namespace_while_it_is_looked_up_counts_from_the_next_call():
    """The name is found in the builtins, but comparing the keys there runs code that binds it in
    the module's namespace: the next call finds that binding, not the value found before it. Run
    in a new interpreter, as the builtins would keep their key that is no str for the session."""
    out = run_python("""
    import builtins, json
    from vornal_api.python_api.sync import feedwells

    NAME = "SyncSourceReadV1"

    def model(tag):
        return type("Model", (), {"model_validate": staticmethod(lambda record: tag)})

    class Session:
        async def __aenter__(self):
            return "session"

        async def __aexit__(self, *exc_info):
            return False

    class Crud:
        async def read_sync_source(self, session, source_id):
            return source_id

    class Collider:
        # A builtins key with the name's hash, set first: looking the name up compares it first.
        armed = False

        def __hash__(self):
            return hash(NAME)

        def __eq__(self, other):
            if Collider.armed:
                Collider.armed = False
                setattr(feedwells, NAME, model("module"))
            return False

    def result():
        try:
            feedwells.get_sync_source(1).send(None)
        except StopIteration as stop:
            return stop.value

    feedwells.get_db_session_context, feedwells.crud_feedwells = Session, Crud()
    delattr(feedwells, NAME)
    vars(builtins)[Collider()] = None
    setattr(builtins, NAME, model("builtins"))
    Collider.armed = True
    print(json.dumps([result() for _ in range(3)]))
    """)
    assert out == ["builtins", "module", "module"]


NAMESPACE_CHANGES = {
    # name: (set-up, the change, what the watcher runs first, calls while it is announced, after)
    # A replaced name whose old value the namespace alone held: it dies with the change.
    "replaced": ("", "feedwells.get_sync_connectors = registry('new')", "", [["old"]], ["new"]),
    "deleted, the builtins' counts": ("builtins.get_sync_connectors = registry('builtin')",
                                      "del feedwells.get_sync_connectors", "", [["old"]], ["builtin"]),
    "bound over the builtins' one": ("builtins.get_sync_connectors = registry('old'); del feedwells.get_sync_connectors",
                                     "feedwells.get_sync_connectors = registry('new')", "", [["old"]], ["new"]),
    "the builtins' replaced": ("builtins.get_sync_connectors = registry('old'); del feedwells.get_sync_connectors",
                               "builtins.get_sync_connectors = registry('new')", "", [["old"]], ["new"]),
    # The namespace emptied, then refilled by copying a whole dictionary into it.
    # (The builtins get what the function needs meanwhile.)
    "refilled by a copy": ("saved = dict(vars(feedwells)); vars(builtins).update(get_sync_connectors=registry('builtin'), "
                           "ConnectorDefinition=saved['ConnectorDefinition'], "
                           "get_sync_source_info=saved['get_sync_source_info']); vars(feedwells).clear()",
                           "vars(feedwells).update(saved)", "", [["builtin"]], ["old"]),
    # The watcher changes the namespace while the first change is announced.
    "another announced meanwhile": ("", "feedwells.get_sync_connectors = registry('new')",
                                    "feedwells.changed_by_a_watcher = True", [["old"], ["old"]], ["new"]),
}


@pytest.mark.parametrize("change", list(NAMESPACE_CHANGES))
def test_a_call_made_while_a_namespace_change_is_announced_does_not_outlast_it(change):
    """The interpreter tells dictionary watchers of a change before making it; a watcher added
    after the module's may call a module function then, which finds the value about to go. The
    calls after the change find the new value, as a Python function's do (and the old value may
    be gone by then)."""
    setup, statement, watcher_change, during, after = NAMESPACE_CHANGES[change]
    out = run_python(f"""
    import builtins, ctypes, json
    from vornal_api.python_api.sync import feedwells

    class Entry:
        sync_class = config_class = None

    def registry(label):
        return type("Registry", (), {{"__call__": lambda self: {{label: Entry()}}}})()

    feedwells.get_sync_source_info = lambda identifier, sync_class, config_class: identifier
    feedwells.ConnectorDefinition = type("Definition", (), {{"model_validate": staticmethod(lambda entry: entry)}})
    feedwells.get_sync_connectors = registry("old")
    definitions = feedwells.list_sync_source_definitions
    {setup}
    definitions()

    seen = []
    Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)

    @Callback
    def while_announced(event, namespace, key, new_value):
        seen.append(definitions())
        if len(seen) == 1:
            {watcher_change or "pass"}
        return 0

    api = ctypes.pythonapi
    api.PyDict_AddWatcher.argtypes = [Callback]
    api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
    watcher = api.PyDict_AddWatcher(while_announced)
    assert api.PyDict_Watch(watcher, vars(feedwells)) == 0 and api.PyDict_Watch(watcher, vars(builtins)) == 0
    {statement}
    api.PyDict_ClearWatcher(watcher)
    [bytearray(48) for _ in range(10000)]  # reuses the memory of what the change released
    print(json.dumps([seen, [definitions() for _ in range(2)]]))
    """)
    assert out == [during, [after, after]]


def test_names_are_looked_up_afresh_when_no_dictionary_watcher_is_free():
    """The interpreter has only a few dictionary watchers. With all of them taken before the load,
    the module cannot learn of changes, so it remembers nothing: each call finds the names as they
    are then, in the namespace or the builtins."""
    out = run_python("""
    import builtins, ctypes, json

    Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
    ignore = Callback(lambda *args: 0)
    api = ctypes.pythonapi
    api.PyDict_AddWatcher.argtypes = [Callback]
    taken = 0
    while True:
        try:
            api.PyDict_AddWatcher(ignore)
        except RuntimeError:  # no more dict watcher IDs available
            break
        taken += 1

    from vornal_api.python_api.sync import feedwells

    class Entry:
        sync_class = config_class = None

    feedwells.get_sync_source_info = lambda identifier, sync_class, config_class: identifier
    feedwells.ConnectorDefinition = type("Definition", (), {"model_validate": staticmethod(lambda entry: entry)})
    seen = []
    for label in ("first", "second"):
        feedwells.get_sync_connectors = lambda label=label: {label: Entry()}
        seen += [feedwells.list_sync_source_definitions() for _ in range(2)]
    del feedwells.get_sync_connectors
    builtins.get_sync_connectors = lambda: {"builtin": Entry()}
    seen.append(feedwells.list_sync_source_definitions())
    print(json.dumps([taken > 0, seen]))
    """)
    assert out == [True, [["first"], ["first"], ["second"], ["second"], ["builtin"]]]


def recursing_coroutines(monkeypatch):
    feedwells = importlib.import_module("vornal_api.python_api.sync.feedwells")
    monkeypatch.setattr(feedwells, "generate_sync_source_report", feedwells.get_sync_source_error_report)
    return lambda: feedwells.get_sync_source_error_report(1, "m").send(None)


def recursing_plain_functions(monkeypatch):
    feedwells = importlib.import_module("vornal_api.python_api.sync.feedwells")
    monkeypatch.setattr(feedwells, "get_sync_connectors", feedwells.list_sync_source_definitions)
    return feedwells.list_sync_source_definitions


def nested_generators(monkeypatch):
    logs = importlib.import_module(LOGS)
    lines = ["2026-12-10 09:00:00,000 INFO started\n"]
    for _ in range(200_000):
        lines = logs._iter_log_records(lines)
    return lambda: list(lines)


@pytest.mark.parametrize("recursion", [recursing_coroutines, recursing_plain_functions, nested_generators])
def test_recursion_through_the_modules_own_functions_raises_recursion_error(monkeypatch, recursion):
    # A name replaced by one of the module's own functions makes its bodies nest on the C stack,
    # with no Python frame between them: the interpreter's limit stops them before the stack
    # overflows, and the coroutine that could not start counts as awaited.
    run = recursion(monkeypatch)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RecursionError):
            run()
        del run
        gc.collect()
    assert [str(w.message) for w in caught] == []
