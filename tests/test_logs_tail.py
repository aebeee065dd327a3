"""The log reader reads the most recent records backwards from the end of the files while its
pipeline's names are as loaded: the results must be those of the pipeline, which runs as soon as
any of the names is replaced.

The pipeline is forced by replacing `_iter_log_records` with a wrapper that calls the original,
which changes which way the files are read but not what comes out.
"""
import collections
import contextlib
import functools
import importlib
import io
import os
import pathlib
import sys
import tempfile
import types
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from recording_fakes import outcome

MODULE = "vornal_api.python_api.admin.logs"

# The reader takes 64 KiB blocks from the end of a file; the generated logs put block boundaries
# inside the interesting bytes.
BLOCK = 64 * 1024

TS = "2024-05-06 07:08:09,123 "


@pytest.fixture(scope="module")
def logs():
    return importlib.import_module(MODULE)


@pytest.fixture
def api_files(logs, tmp_path, monkeypatch):
    """(current, backup) paths of the API service's log in a fresh directory, neither created yet."""
    monkeypatch.setattr(logs, "get_log_dir", lambda: str(tmp_path))
    current = tmp_path / logs.API_LOG_FILE_NAME
    return current, tmp_path / (current.name + ".1")


def through_pipeline(logs, service, n):
    """The result of the pipeline itself, for the same files."""
    original = logs._iter_log_records
    logs._iter_log_records = functools.partial(original)
    try:
        return logs.get_recent_log_lines(service, n)
    finally:
        logs._iter_log_records = original


@contextlib.contextmanager
def pipeline_starts(logs):
    """The names of the pipeline's generators that start while the block runs, as a monitoring
    tool sees them start: reading from the end runs neither."""
    generators = {function.__code__: function.__name__
                  for function in (logs._iter_rotated_and_current, logs._iter_log_records)}
    started = []

    def on_start(code, offset):
        if code in generators:
            started.append(generators[code])

    tool, event = sys.monitoring.PROFILER_ID, sys.monitoring.events.PY_START
    sys.monitoring.use_tool_id(tool, "pipeline detector")
    sys.monitoring.register_callback(tool, event, on_start)
    sys.monitoring.set_events(tool, event)
    try:
        yield started
    finally:
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.register_callback(tool, event, None)
        sys.monitoring.free_tool_id(tool)


@contextlib.contextmanager
def read_from_the_end(logs):
    """Fails when the pipeline reads the files."""
    with pipeline_starts(logs) as started:
        yield
    assert started == []


def assert_read_from_the_end_as_the_pipeline_reads(logs):
    """The API log's records, read from the end, are the pipeline's, for a few record counts."""
    for n in (1, 2, 3, 5000, -1):
        expected = through_pipeline(logs, logs.LogService.api, n)
        with read_from_the_end(logs):
            assert logs.get_recent_log_lines(logs.LogService.api, n) == expected


def filler(size):
    """`size` bytes of whole one-line records (the last line shorter when it has to be)."""
    line = (TS + "INFO filler\n").encode()
    count, rest = divmod(size, len(line))
    return line * count + (b"x" * (rest - 1) + b"\n" if rest else b"")


def around_a_block_boundary(front, back, cut):
    """front + filler + back, with the last block boundary `cut` bytes into `front`."""
    return front + filler(max(0, BLOCK + cut - len(front) - len(back))) + back


# --- generated logs ------------------------------------------------------------

DECIMAL_DIGITS = "0123456789\u0660\u0663\u0669\u0966\u096f\uff10\uff19\U0001d7ce\U0001d7ff"
NOT_DECIMAL = "\u00b2\u2460\u216b\u00bdx "
TEXT = st.text(st.characters(exclude_categories=["Cs"], exclude_characters="\r\n"), max_size=30)


@st.composite
def record_start(draw):
    """A line the record-start pattern matches, with ASCII or other decimal digits."""
    digits = iter(draw(st.lists(st.sampled_from(DECIMAL_DIGITS), min_size=17, max_size=17)))
    shape = "dddd-dd-dd dd:dd:dd,ddd "
    return "".join(next(digits) if c == "d" else c for c in shape) + draw(TEXT)


@st.composite
def near_miss(draw):
    """A record-start line with one character changed, or cut short."""
    line = draw(record_start())
    position = draw(st.integers(0, 23))
    if draw(st.booleans()):
        return line[:position]
    return line[:position] + draw(st.sampled_from(NOT_DECIMAL + "-: ,\t")) + line[position + 1:]


BAD_BYTES = st.sampled_from([b"\xff", b"\xe2\x82", b"\xed\xa0\x80", b"\xc0\x80", b"\xf4\x90\x80\x80",
                             b"\xf0\x9f\x98", b"\x80\x80", b"\xe0\x80\xaf"])
LINE = st.one_of(
    record_start().map(str.encode), near_miss().map(str.encode), TEXT.map(str.encode), st.just(b""),
    st.tuples(TEXT, BAD_BYTES, TEXT).map(lambda p: p[0].encode() + p[1] + p[2].encode()),
    st.tuples(record_start(), BAD_BYTES).map(lambda p: p[0].encode() + p[1]))
ENDING = st.sampled_from([b"\n", b"\n", b"\r\n", b"\r"])


@st.composite
def log_bytes(draw, max_lines=12):
    lines = draw(st.lists(st.tuples(LINE, ENDING), max_size=max_lines))
    data = b"".join(line + ending for line, ending in lines)
    if lines and draw(st.booleans()):
        data = data[:-len(lines[-1][1])]  # no line ending after the last line
    return data


@st.composite
def log_file(draw):
    """A small log, or one that crosses a block boundary inside its generated start."""
    front = draw(log_bytes())
    if not draw(st.booleans()):
        return front
    return around_a_block_boundary(front, draw(log_bytes(max_lines=4)), draw(st.integers(0, len(front))))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow], database=None,
          derandomize=True)
@given(backup=st.one_of(st.none(), log_file()), current=log_file(), data=st.data())
def test_backwards_reading_gives_the_pipelines_records(logs, backup, current, data):
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / logs.API_LOG_FILE_NAME
        path.write_bytes(current)
        if backup is not None:
            path.with_name(path.name + ".1").write_bytes(backup)
        original = logs.get_log_dir
        logs.get_log_dir = lambda: directory
        try:
            every = through_pipeline(logs, logs.LogService.api, -1)
            n = data.draw(st.one_of(st.integers(-2, len(every) + 2), st.just(2**70)), label="n")
            expected = every if n < 0 else through_pipeline(logs, logs.LogService.api, n)
            with read_from_the_end(logs):
                assert logs.get_recent_log_lines(logs.LogService.api, n) == expected
        finally:
            logs.get_log_dir = original


# --- what a block boundary can cut ------------------------------------------------

ARABIC_TS = ("\u0662\u0660\u0662\u0664-\u0660\u0665-\u0660\u0666 \u0660\u0667:\u0660\u0668:\u0660\u0669,"
             "\u0661\u0662\u0663 ")


@pytest.mark.parametrize("front, cut", [
    pytest.param(f"{TS}a\r\nb\r\n".encode(), len(TS) + 2, id="between-cr-and-lf"),
    pytest.param(f"{TS}a\r{TS}b\r".encode(), len(TS) + 2, id="after-lone-cr"),
    pytest.param(f"x\n{ARABIC_TS}a\n".encode(), 3, id="inside-a-digit-of-a-record-start"),
    pytest.param(f"x\n{TS}caf\u00e9 \u2014\n".encode(), len(TS) + 6, id="inside-a-character"),
    pytest.param(f"x\n{TS}bad ".encode() + b"\xe2\x82\xff\n", len(TS) + 8, id="inside-an-invalid-sequence"),
])
def test_block_boundaries(logs, api_files, front, cut):
    current, backup = api_files
    current.write_bytes(around_a_block_boundary(front, f"{TS}last\n".encode(), cut))
    backup.write_bytes(f"{TS}older\n  trace".encode())
    assert_read_from_the_end_as_the_pipeline_reads(logs)


@pytest.mark.parametrize("digit", ["0", "\u0660", "\uff10", "\U0001d7ce"],
                         ids=["one-byte", "two-byte", "three-byte", "four-byte"])
def test_record_starts_of_any_digit_width(logs, api_files, digit):
    # Written with four-byte digits, a record start takes 75 bytes, the most one can: the reader
    # has to look that far into a line to tell that it starts a record.
    start = "".join(digit if c.isdigit() else c for c in TS)
    current, _ = api_files
    current.write_text(f"{TS}a\n{start}b\n  trace\n{TS}c\n", encoding="utf-8")
    assert through_pipeline(logs, logs.LogService.api, 2) == [f"{start}b\n  trace", f"{TS}c"]
    assert_read_from_the_end_as_the_pipeline_reads(logs)


def trace(size):
    """About `size` bytes of stack-trace lines, which continue a record."""
    return b"  File \"x.py\", line 1, in f\n" * (size // 31 + 1)


@pytest.mark.parametrize("backup_bytes, current_bytes", [
    pytest.param(b"", f"{TS}first\n".encode() + trace(3 * BLOCK + 100) + f"{TS}last\n".encode(),
                 id="a-record-of-several-blocks"),
    pytest.param(b"", f"{TS}a\r{TS}b\r  trace\r".encode() + filler(2 * BLOCK) + f"{TS}last".encode(),
                 id="lone-crs-only-in-an-older-block"),
    pytest.param(f"{TS}older\n{TS}start\n".encode() + trace(BLOCK + BLOCK // 2),
                 trace(BLOCK + BLOCK // 3) + f"{TS}next\n".encode(), id="a-long-record-across-the-seam"),
])
def test_records_longer_than_a_block(logs, api_files, backup_bytes, current_bytes):
    current, backup = api_files
    current.write_bytes(current_bytes)
    if backup_bytes:
        backup.write_bytes(backup_bytes)
    assert_read_from_the_end_as_the_pipeline_reads(logs)


# --- replaced names ------------------------------------------------------------------

def equal_wrapper(logs, name):
    """An object that does what the one bound to `name` does, but is another object."""
    original = getattr(logs, name)
    if name == "Path":
        return lambda *args: Path(*args)
    if name == "deque":
        return type("deque", (collections.deque,), {})
    if name == "_RECORD_START":
        return types.SimpleNamespace(match=original.match)
    return functools.partial(original)


@pytest.mark.parametrize("name", ["Path", "deque", "_iter_log_records", "_iter_rotated_and_current",
                                  "_RECORD_START"])
def test_a_replaced_name_runs_the_pipeline(logs, api_files, monkeypatch, name):
    current, backup = api_files
    backup.write_text(f"{TS}a\n  trace\n")
    current.write_text(f"{TS}b\n{TS}c\n")
    expected = [f"{TS}a\n  trace", f"{TS}b", f"{TS}c"]
    with pipeline_starts(logs) as started:
        assert logs.get_recent_log_lines(logs.LogService.api, 5) == expected
        assert started == []  # read from the end

        monkeypatch.setattr(logs, name, equal_wrapper(logs, name))
        assert logs.get_recent_log_lines(logs.LogService.api, 5) == expected
        assert started == ["_iter_log_records", "_iter_rotated_and_current"]


def test_a_replaced_open_method_runs_the_pipeline(logs, api_files, monkeypatch):
    current, _ = api_files
    current.write_text(f"{TS}b\n{TS}c\n")
    opened = []
    real_open = Path.open

    def recording_open(self, *args, **kwargs):
        opened.append((self, args, kwargs))
        return real_open(self, *args, **kwargs)
    monkeypatch.setattr(Path, "open", recording_open)
    assert logs.get_recent_log_lines(logs.LogService.api, 5) == [f"{TS}b", f"{TS}c"]
    assert opened == [(current, ("r",), {"encoding": "utf-8", "errors": "replace"})]


def replaced_open(*args, **kwargs):
    return io.StringIO(f"{TS}from the replaced open\n")


def io_with_replaced_open():
    module = types.ModuleType("io")
    module.open, module.text_encoding = replaced_open, io.text_encoding
    return module


@pytest.mark.parametrize("target, name, replacement, record", [
    pytest.param(io, "open", replaced_open, "from the replaced open", id="io.open"),
    pytest.param(io, "text_encoding", lambda encoding, stacklevel=2: "latin-1", "caf\u00c3\u00a9",
                 id="io.text_encoding"),
    pytest.param(pathlib, "io", io_with_replaced_open(), "from the replaced open", id="pathlib's io"),
])
def test_what_path_open_calls_reads_the_files(logs, api_files, monkeypatch, target, name, replacement, record):
    # Path.open looks up io, then io.open and io.text_encoding, each time it runs: what a mock
    # or a virtual file system puts there reads the files.
    current, _ = api_files
    current.write_text(f"{TS}caf\u00e9\n", encoding="utf-8")
    monkeypatch.setattr(target, name, replacement)
    assert logs.get_recent_log_lines(logs.LogService.api, 5) == [TS + record]


def test_a_backup_path_of_another_class_is_opened_by_its_own_open(logs, api_files, monkeypatch):
    # The backup's path is made from the current one's parent, whose class may differ from the
    # current path's (here: a path class whose files come from an archive).
    current, backup = api_files
    current.write_text(f"{TS}current\n")
    backup.write_text(f"{TS}backup on disk\n")

    class ArchivePath(type(current)):
        def open(self, *args, **kwargs):
            return io.StringIO(f"{TS}backup from the archive\n")

    parent = type(current).parent
    monkeypatch.setattr(type(current), "parent", property(lambda path: ArchivePath(parent.__get__(path))))
    assert logs.get_recent_log_lines(logs.LogService.api, 5) == [f"{TS}backup from the archive", f"{TS}current"]


@pytest.mark.parametrize("n, maxlen, records", [(1, 1, ["c"]), (5, 5, ["b", "c"]), (-1, None, ["b", "c"])])
def test_a_replaced_deque_is_given_the_bound_by_keyword(logs, api_files, monkeypatch, n, maxlen, records):
    """The queue is made as `deque(records, maxlen=bound)`: a replacement that takes the bound
    only by keyword works, and sees the records as one iterator."""
    current, _ = api_files
    current.write_text(f"{TS}b\n{TS}c\n")
    made = []

    def keyword_only(records, *, maxlen):
        made.append(maxlen)
        return collections.deque(records, maxlen=maxlen)

    monkeypatch.setattr(logs, "deque", keyword_only)
    assert logs.get_recent_log_lines(logs.LogService.api, n) == [TS + text for text in records]
    assert made == [maxlen]


AUDITED_READ = """
    import functools, json, os, sys
    from pathlib import Path
    from vornal_api.python_api.admin import logs

    directory = os.getcwd()  # the test's own temporary directory
    current = Path(directory) / logs.API_LOG_FILE_NAME
    Path(str(current) + ".1").write_text("{ts}a\\n")
    current.write_text("{ts}b\\n")
    logs.get_log_dir = lambda: directory
    refused, events = [], []

    def hook(event, args):
        if event == "open" and args[0].startswith(directory):
            events.append(list(args))
            if refused:
                raise PermissionError("refused by the audit hook")
    sys.addaudithook(hook)

    def read(label):
        events.clear()
        try:
            result = logs.get_recent_log_lines(logs.LogService.api, 1)
        except PermissionError as error:
            result = str(error)
        return {{"result": result, "events": list(events)}}

    from_the_end = read("from the end")
    refused.append(True)
    refused_from_the_end = read("refused from the end")
    logs._iter_log_records = functools.partial(logs._iter_log_records)
    refused_pipeline = read("refused by the pipeline")
    refused.clear()
    pipeline = read("the pipeline")
    print(json.dumps({{"from_the_end": from_the_end, "pipeline": pipeline,
                      "refused_from_the_end": refused_from_the_end, "refused_pipeline": refused_pipeline,
                      "flags": os.O_RDONLY | os.O_CLOEXEC, "directory": directory}}))
"""


def test_files_read_from_the_end_are_audited_as_opened(tmp_path):
    from fresh_interpreter import run_python
    out = run_python(AUDITED_READ.format(ts=TS), tmp_path)
    backup = os.path.join(out["directory"], "vornal_api.log.1")
    current = os.path.join(out["directory"], "vornal_api.log")
    assert out["pipeline"] == {"result": [f"{TS}b"], "events": [[backup, "r", out["flags"]],
                                                               [current, "r", out["flags"]]]}
    assert out["from_the_end"] == out["pipeline"]
    assert out["refused_pipeline"] == {"result": "refused by the audit hook", "events": [[backup, "r", out["flags"]]]}
    assert out["refused_from_the_end"] == out["refused_pipeline"]


REPLACED_BEFORE_THE_LOAD = """
    import collections, io, json, os, pathlib
    calls = []
    real_open, real_io_open, real_deque = pathlib.Path.open, io.open, collections.deque

    def recording_open(self, *args, **kwargs):
        calls.append(["open", self.name])
        return real_open(self, *args, **kwargs)

    def recording_io_open(file, *args, **kwargs):
        calls.append(["io.open", os.path.basename(file)])
        return real_io_open(file, *args, **kwargs)

    class RecordingDeque(real_deque):
        def __init__(self, *args, **kwargs):
            calls.append(["deque", kwargs])
            super().__init__(*args, **kwargs)

    if "{replaced}" == "Path.open":
        pathlib.Path.open = recording_open
    elif "{replaced}" == "io.open":
        io.open = recording_io_open
    else:
        collections.deque = RecordingDeque
    from vornal_api.python_api.admin import logs

    directory = os.getcwd()  # the test's own temporary directory
    current = pathlib.Path(directory) / logs.API_LOG_FILE_NAME
    pathlib.Path(str(current) + ".1").write_text("{ts}a\\n")
    current.write_text("{ts}b\\n")
    logs.get_log_dir = lambda: directory
    calls.clear()  # writing the files opened them too
    result = logs.get_recent_log_lines(logs.LogService.api, 5)
    print(json.dumps({{"result": result, "calls": calls}}))
"""


@pytest.mark.parametrize("replaced, calls", [
    ("Path.open", [["open", "vornal_api.log.1"], ["open", "vornal_api.log"]]),
    ("io.open", [["io.open", "vornal_api.log.1"], ["io.open", "vornal_api.log"]]),
    ("deque", [["deque", {"maxlen": 5}]]),
])
def test_a_pipeline_replaced_before_the_load_is_the_one_run(tmp_path, replaced, calls):
    # A wrapper installed before the import (a virtual file system, a recording harness) is bound
    # at load like the real object, and is called all the same.
    from fresh_interpreter import run_python
    out = run_python(REPLACED_BEFORE_THE_LOAD.format(replaced=replaced, ts=TS), tmp_path)
    assert out == {"result": [f"{TS}a", f"{TS}b"], "calls": calls}


PATTERN_COMPILED_OTHERWISE = """
    import json, os, pathlib, re
    real_compile = re.compile
    re.compile = lambda pattern, flags=0: real_compile(pattern, flags | re.ASCII)
    from vornal_api.python_api.admin import logs

    directory = os.getcwd()
    current = pathlib.Path(directory) / logs.API_LOG_FILE_NAME
    current.write_text("{ts}a\\n{other_digits}b\\n", encoding="utf-8")
    logs.get_log_dir = lambda: directory
    print(json.dumps({{"tail": logs.get_recent_log_lines(logs.LogService.api, 5),
                      "all": logs.get_recent_log_lines(logs.LogService.api, -1)}}))
"""


def test_a_pattern_compiled_otherwise_before_the_load_decides_where_records_start(tmp_path):
    # A compile replaced before the import (here one that makes \d match ASCII digits only) may
    # build a pattern that starts records at other lines than re's own would.
    from fresh_interpreter import run_python
    out = run_python(PATTERN_COMPILED_OTHERWISE.format(ts=TS, other_digits=ARABIC_TS), tmp_path)
    assert out == {"tail": [f"{TS}a\n{ARABIC_TS}b"], "all": [f"{TS}a\n{ARABIC_TS}b"]}


SHRINKING_BACKUP = """
    import functools, json, os, sys
    from pathlib import Path
    from vornal_api.python_api.admin import logs

    directory = os.getcwd()
    current = Path(directory) / logs.API_LOG_FILE_NAME
    backup = Path(str(current) + ".1")
    backup.write_text("".join(f"{ts}old {{i}}\\n" for i in range(10)))
    current.write_text("continued\\n{ts}new\\n")
    logs.get_log_dir = lambda: directory
    opened, shrink = [], [True]

    def shrink_the_backup(event, args):
        # The backup shrinks, cut inside a line, once the reader knows its size.
        if event == "open" and str(args[0]).startswith(directory):
            opened.append(os.path.basename(args[0]))
            if args[0] == str(current) and shrink:
                shrink.clear()
                os.truncate(backup, 3 * len("{ts}old 0\\n") + 5)
    sys.addaudithook(shrink_the_backup)
    descriptors = len(os.listdir("/proc/self/fd"))
    result = logs.get_recent_log_lines(logs.LogService.api, -1)
    closed = len(os.listdir("/proc/self/fd")) == descriptors
    logs._iter_log_records = functools.partial(logs._iter_log_records)
    print(json.dumps({{"result": result, "opened": opened, "closed": closed,
                      "pipeline": logs.get_recent_log_lines(logs.LogService.api, -1)}}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/fd"), reason="needs /proc")
def test_a_file_that_shrinks_while_read_from_the_end_is_read_by_the_pipeline(tmp_path):
    from fresh_interpreter import run_python
    out = run_python(SHRINKING_BACKUP.format(ts=TS), tmp_path)
    assert out["result"] == out["pipeline"] == [f"{TS}old 0", f"{TS}old 1", f"{TS}old 2\n2024-\ncontinued",
                                                f"{TS}new"]
    # Both files were opened to be read from the end, then again by the pipeline.
    assert out["opened"][:4] == ["vornal_api.log.1", "vornal_api.log"] * 2
    assert out["closed"]


FIFO_READ = """
    import json, os, threading, time
    from pathlib import Path
    from vornal_api.python_api.admin import logs

    directory = os.getcwd()
    current = Path(directory) / logs.API_LOG_FILE_NAME
    os.mkfifo(current)
    logs.get_log_dir = lambda: directory

    def write():
        time.sleep(0.2)  # the reader opens first and waits
        with open(current, "w") as fifo:
            fifo.write("{ts}from the writer\\n")
    writer = threading.Thread(target=write)
    writer.start()
    result = logs.get_recent_log_lines(logs.LogService.api, 5)
    writer.join()
    print(json.dumps(result))
"""


def test_a_fifo_is_read_by_the_pipeline(tmp_path):
    # Opening a FIFO waits for its writer, here a thread of the same process: the reader must not
    # wait holding the interpreter, nor take the writer's opening away from the pipeline.
    from fresh_interpreter import run_python
    assert run_python(FIFO_READ.format(ts=TS), tmp_path) == [f"{TS}from the writer"]


@pytest.mark.skipif(not os.path.exists("/proc/version"), reason="needs /proc")
def test_a_file_with_more_content_than_its_size_is_read_by_the_pipeline(logs, api_files):
    current, _ = api_files
    current.symlink_to("/proc/version")  # reports size 0
    records = logs.get_recent_log_lines(logs.LogService.api, -1)
    assert records == through_pipeline(logs, logs.LogService.api, -1) != []


@pytest.mark.parametrize("directory", ["with\0a null byte", "with\ud800a lone surrogate"])
def test_a_directory_the_system_cannot_take_gives_the_pipelines_outcome(logs, monkeypatch, directory):
    monkeypatch.setattr(logs, "get_log_dir", lambda: directory)
    expected = outcome(lambda: through_pipeline(logs, logs.LogService.api, 5))
    assert outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, 5)) == expected


def test_a_replaced_pattern_is_the_one_used(logs, api_files, monkeypatch):
    import re
    current, _ = api_files
    current.write_text(f"{TS}a\n> b\nc\n")
    monkeypatch.setattr(logs, "_RECORD_START", re.compile("> "))
    assert logs.get_recent_log_lines(logs.LogService.api, -1) == [f"{TS}a", "> b\nc"]


# --- resources ------------------------------------------------------------------

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_files_are_closed_on_every_path(logs, api_files):
    current, backup = api_files
    current.write_text("".join(f"{TS}record {i}\n" for i in range(20000)))
    backup.write_text(f"{TS}old\n")
    before = open_descriptors()
    assert len(logs.get_recent_log_lines(logs.LogService.api, 3)) == 3  # the backup is not needed
    assert len(logs.get_recent_log_lines(logs.LogService.api, -1)) == 20001
    backup.unlink()
    backup.mkdir()
    with pytest.raises(IsADirectoryError):
        logs.get_recent_log_lines(logs.LogService.api, 3)
    backup.rmdir()
    current.unlink()
    with pytest.raises(logs.LogFileNotFoundError):
        logs.get_recent_log_lines(logs.LogService.api, 3)
    assert open_descriptors() == before


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs the debug interpreter")
def test_total_references_stay_level(logs, api_files):
    current, backup = api_files
    backup.write_bytes(f"{TS}old\n  trace \xff".encode("latin-1"))
    current.write_bytes(b"\r\n".join(f"{TS}record {i}\n  \u2014 detail".encode() for i in range(3000)))

    def batch():
        for n in (1, 500, 5000, -1):
            logs.get_recent_log_lines(logs.LogService.api, n)

    batch()
    growth = []
    for _ in range(3):
        before = sys.gettotalrefcount()
        batch()
        growth.append(sys.gettotalrefcount() - before)
    assert min(growth) < 10, growth
