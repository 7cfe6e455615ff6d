"""The zyltool extension under the real interpreter: every function on real
database files in a fresh directory, the argument checks with their exact
texts, and what a failing or a repeated call leaves behind.

Run by CTest with PYTHONPATH naming the built module and ZYLCACHED the
daemon program; under ASan the runtime is preloaded (see CMakeLists.txt)."""

import enum
import gc
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import unittest

import zyltool

START = 1699999800  # a multiple of the step, so rows fall on round times
STEP = 300
DEFS = ["DS:x:GAUGE:600:U:U", "DS:y:GAUGE:600:0:100", "RRA:AVERAGE:0.5:1:10"]
NOT_AVAILABLE = "is not available in this build"

# Each function, the documentation it must carry (graph: its beginning).
DOCS = [
    ("create", "create(args..): Set up a new Zylstore\n    create filename [--start|-b start time] "
     "[--step|-s step] [DS:ds-name:DST:heartbeat:min:max] [RRA:CF:xff:steps:rows]"),
    ("update", "update(args..): Store a new set of values into the zyl\n    update filename "
     "[--template|-t ds-name[:ds-name]...] N|timestamp:value[:value...] "
     "[timestamp:value[:value...] ...]"),
    ("fetch", "fetch(args..): fetch data from an zyl.\n    fetch filename CF "
     "[--resolution|-r resolution] [--start|-s start] [--end|-e end]"),
    ("graph", "graph(args..): Create a graph based on data from one or several ZYL\n"),
    ("tune", "tune(args...): Modify some basic properties of a Zylstore\n    tune filename "
     "[--heartbeat|-h ds-name:heartbeat] [--minimum|-i ds-name:min] [--maximum|-a ds-name:max] "
     "[--data-source-type|-d ds-name:DST] [--data-source-rename|-r old-name:new-name]"),
    ("first", "first(filename): Return the timestamp of the first data sample in an ZYL"),
    ("last", "last(filename): Return the timestamp of the last data sample in an ZYL"),
    ("resize", "resize(args...): alters the size of an RRA.\n    resize filename rra-num "
     "GROW|SHRINK rows"),
    ("info", "info(filename): extract header information from an zyl"),
    ("graphv", "graphv is called in the same manner as graph"),
    ("updatev", "updatev is called in the same manner as update"),
    ("flushcached", "flush(args..): flush ZYL files from memory\n   flush [--daemon address] "
     "file [file ...]"),
]
FUNCTIONS = [getattr(zyltool, name) for name, _ in DOCS]


class StrSub(str):
    pass


class ListSub(list):
    pass


class FileTest(unittest.TestCase):
    """A fresh directory per test, the current one too (resize writes there)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zyltool_test.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        old = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, old)
        self.db = os.path.join(self.dir, "db.zyl")

    def make_db(self, readings=("1700000100:1:10", "1700000400:3:U")):
        zyltool.create(self.db, "--start", str(START), "--step", str(STEP), DEFS)
        if readings:
            zyltool.update(self.db, list(readings))

    def assertLibraryError(self, message, func, *args):
        with self.assertRaises(zyltool.error) as caught:
            func(*args)
        self.assertEqual(caught.exception.args, (message,))


class ModuleTest(unittest.TestCase):
    def test_attributes(self):
        self.assertEqual(zyltool.__version__, "1.4.4")
        self.assertIsNone(zyltool.__doc__)
        self.assertTrue(issubclass(zyltool.error, Exception))
        self.assertEqual(zyltool.error.__module__ + "." + zyltool.error.__name__, "zyltool.error")
        self.assertTrue(zyltool.__file__.endswith((".so",)))
        # The functions in the order of their table.
        names = [n for n, v in vars(zyltool).items() if callable(v) and n != "error"]
        self.assertEqual(names, [name for name, _ in DOCS])

    def test_docstrings(self):
        for name, doc in DOCS:
            with self.subTest(name):
                actual = getattr(zyltool, name).__doc__
                if name == "graph":
                    self.assertTrue(actual.startswith(doc), actual)
                    synopsis = actual[len(doc):]
                    self.assertNotIn("\n", synopsis)
                    for word in ("--start", "--end", "--x-grid", "--vertical-label", "--width",
                                 "--interlaced", "--imginfo", "--imgformat", "--color", "--title",
                                 "--no-legend", "--upper-limit", "--step", "--base",
                                 "--units-exponent", "DEF:", "CDEF:", "PRINT:", "GPRINT:",
                                 "COMMENT:", "HRULE:", "VRULE:", "LINE", "AREA:", "STACK:"):
                        self.assertIn(word, synopsis)
                else:
                    self.assertEqual(actual, doc)


class OperationsTest(FileTest):
    def test_create_flattens_lists_and_info_gives_a_dict(self):
        # The file name alone, then one list of definitions, one flat vector.
        self.assertIsNone(zyltool.create(self.db, "--start", str(START), ["--step", "300"], DEFS))
        info = zyltool.info(StrSub(self.db))
        self.assertEqual(info["filename"], self.db)
        self.assertEqual(info["step"], STEP)
        self.assertEqual(info["last_update"], START)
        self.assertEqual(info["ds[x].type"], "GAUGE")
        self.assertEqual(info["ds[y].max"], 100.0)
        self.assertIsInstance(info["ds[y].max"], float)
        self.assertEqual(info["rra[0].rows"], 10)
        # Unknown values are there, as None.
        self.assertIn("ds[x].min", info)
        self.assertIsNone(info["ds[x].min"])

    def test_update_and_fetch(self):
        self.make_db()
        self.assertEqual(zyltool.last(self.db), 1700000400)
        self.assertIsInstance(zyltool.last(self.db), int)
        self.assertEqual(zyltool.first(self.db), 1700000400 - 9 * STEP)
        (start, end, step), names, rows = zyltool.fetch(
            self.db, "AVERAGE", "--start", str(START), "--end", "1700000700")
        # The range as the operation returned it; row k at start + k * step.
        self.assertEqual((start, end, step), (START, 1700000700, STEP))
        self.assertEqual(names, ("x", "y"))
        self.assertEqual(rows, [(1.0, 10.0), (3.0, None), (None, None)])
        self.assertEqual(len(rows), (end - start) // step)
        self.assertIsInstance(rows[0][0], float)

    def test_updatev(self):
        self.make_db()
        result = zyltool.updatev(self.db, "--template", "y", "1700000700:50")
        self.assertEqual(result["return_value"], 0)
        self.assertEqual(result["[1700000700]RRA[AVERAGE][1]DS[y]"], 50.0)
        self.assertIsNone(result["[1700000700]RRA[AVERAGE][1]DS[x]"])

    def test_tune(self):
        self.make_db()
        self.assertIsNone(zyltool.tune(self.db, ["--heartbeat", "x:900"], "--maximum", "y:U"))
        info = zyltool.info(self.db)
        self.assertEqual(info["ds[x].minimal_heartbeat"], 900)
        self.assertIsNone(info["ds[y].max"])

    def test_resize(self):
        self.make_db()
        self.assertIsNone(zyltool.resize(self.db, "0", "GROW", "5"))
        self.assertEqual(zyltool.info(os.path.join(self.dir, "resize.zyl"))["rra[0].rows"], 15)

    def test_library_failures(self):
        self.make_db()
        missing = os.path.join(self.dir, "missing.zyl")
        cases = [
            (zyltool.info, (missing,), f"opening '{missing}': No such file or directory"),
            (zyltool.last, (missing,), f"opening '{missing}': No such file or directory"),
            (zyltool.update, (self.db, "1700000400:5:5"),
             f"{self.db}: illegal attempt to update using time 1700000400 when last update "
             "time is 1700000400 (minimum one second step)"),
            (zyltool.resize, (self.db, "0", "WIDEN", "5"),
             "the operation must be GROW or SHRINK, not 'WIDEN'"),
            (zyltool.create, (self.db, "--no-overwrite", DEFS),
             f"opening '{self.db}': File exists"),
        ]
        for func, args, message in cases:
            with self.subTest(func=func.__name__, args=args):
                self.assertLibraryError(message, func, *args)
                # The context was cleared: the next call succeeds cleanly.
                self.assertEqual(zyltool.last(self.db), 1700000400)

    def test_text_from_the_file_that_is_not_utf8(self):
        # Fault guarded: bytes of a damaged file failing the conversion of
        # the whole result.  They come back as surrogate escapes.
        self.make_db()
        with open(self.db, "r+b") as f:
            f.seek(128)  # the first data source's name
            f.write(b"\xe9\xff")
        self.assertEqual(zyltool.info(self.db)["ds[\udce9\udcff].type"], "GAUGE")
        self.assertEqual(zyltool.fetch(self.db, "AVERAGE", "--start", str(START), "--end",
                                       "1700000400")[1], ("\udce9\udcff", "y"))

    def test_threads_get_their_own_messages(self):
        # The interpreter lock spans the call and the reading of the message.
        errors = []

        def run(k):
            name = os.path.join(self.dir, f"missing-{k}.zyl")
            for _ in range(200):
                try:
                    zyltool.info(name)
                except zyltool.error as e:
                    if e.args != (f"opening '{name}': No such file or directory",):
                        errors.append(e.args)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_failures_without_arguments(self):
        # Whatever the library says, each function raises its error.
        for func in FUNCTIONS:
            for args in [(), ([],)]:
                with self.subTest(func=func.__name__, args=args):
                    with self.assertRaises(zyltool.error) as caught:
                        func(*args)
                    self.assertIsInstance(caught.exception.args[0], str)
                    self.assertTrue(caught.exception.args[0])


class DaemonTest(FileTest):
    def setUp(self):
        super().setUp()
        self.sock = os.path.join(self.dir, "d.sock")
        self.addr = "unix:" + self.sock
        log = open(os.path.join(self.dir, "daemon.log"), "wb")
        self.addCleanup(log.close)
        self.daemon = subprocess.Popen(
            [os.environ["ZYLCACHED"], "-g", "-p", os.path.join(self.dir, "zylcached.pid"),
             "-l", self.addr, "-w", "3600"], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(self.stop_daemon)
        deadline = time.monotonic() + 60
        while not self.serving():
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                self.fail("zylcached did not start: " + open(log.name).read())
            time.sleep(0.05)

    def serving(self):
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(self.sock)
            except OSError:
                return False
        return True

    def stop_daemon(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(60)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()

    def test_flushcached(self):
        self.make_db(readings=())
        self.assertIsNone(zyltool.update("--daemon", self.addr, self.db, "1700000100:1:2"))
        # The daemon holds the reading until it is flushed.
        self.assertEqual(zyltool.last(self.db), START)
        self.assertIsNone(zyltool.flushcached("--daemon", self.addr, self.db))
        self.assertEqual(zyltool.last(self.db), 1700000100)

    def test_flushcached_failure(self):
        with self.assertRaises(zyltool.error) as caught:
            zyltool.flushcached("--daemon", self.addr, os.path.join(self.dir, "missing.zyl"))
        self.assertIn("missing.zyl", caught.exception.args[0])


class GraphTest(FileTest):
    def setUp(self):
        super().setUp()
        self.make_db()
        self.image = os.path.join(self.dir, "g.png")
        self.elements = ["--start", str(START), "--end", "1700000700",
                         "DEF:a=" + self.db + ":x:AVERAGE", "LINE1:a#ff0000"]
        self.printing = ["VDEF:m=a,MAXIMUM", "PRINT:m:%6.2lf"]

    def draw(self, func, *args):
        """The graph operation's result; skipped while the library has none."""
        try:
            return func(*args)
        except zyltool.error as e:
            if str(e).endswith(NOT_AVAILABLE):
                self.skipTest(str(e))
            raise

    def test_graph_with_printed_lines(self):
        width, height, lines = self.draw(zyltool.graph, self.image, self.elements, self.printing)
        self.assertIsInstance(width, int)
        self.assertIsInstance(height, int)
        self.assertGreater(width, 0)
        self.assertGreater(height, 0)
        self.assertEqual(lines, ["  3.00"])
        self.assertGreater(os.path.getsize(self.image), 0)

    def test_graph_without_printed_lines(self):
        width, height, lines = self.draw(zyltool.graph, self.image, self.elements)
        self.assertGreater(width, 0)
        self.assertGreater(height, 0)
        self.assertIsNone(lines)

    def test_graphv(self):
        info = self.draw(zyltool.graphv, self.image, self.elements, self.printing)
        self.assertIsInstance(info, dict)
        self.assertIn("  3.00", info.values())

    def test_graph_failure(self):
        missing = os.path.join(self.dir, "missing.zyl")
        for func in (zyltool.graph, zyltool.graphv):
            with self.subTest(func=func.__name__):
                with self.assertRaises(zyltool.error) as caught:
                    self.draw(func, self.image, "DEF:a=" + missing + ":x:AVERAGE", "LINE1:a#ff0000")
                self.assertIn(missing, caught.exception.args[0])


class FsPath:
    """A path-like object of the caller's own, as os.fspath takes it."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Shrinking:
    """Empties the list it sits in when converted."""

    def __init__(self, items):
        self.items = items

    def __fspath__(self):
        self.items.clear()
        return "shrunk"


class Level(enum.IntEnum):
    STEP = 300


# The kinds that are no text: (value, the type the message names).
NOT_TEXT = [(True, "bool"), (None, "NoneType"), ({"a": 1}, "dict"), (("a",), "tuple"),
            (bytearray(b"a"), "bytearray"), (ListSub(["a"]), "ListSub"), (1j, "complex")]
TOP = "must be str, bytes, os.PathLike, int, float or list, not "
ITEM = "must be str, bytes, os.PathLike, int or float, not "


class ArgumentTest(FileTest):
    def kinds(self):
        """(what, argument, what the library got or (exception, message))."""
        db = self.db
        return [
            ("str", "x", "x"),
            ("bytes", b"x\xff", "x\\xff"),
            ("Path", pathlib.Path("a/b"), "a/b"),
            ("PathLike giving bytes", FsPath(b"a/b"), "a/b"),
            ("int", 1700000000, "1700000000"),
            ("negative int", -5, "-5"),
            ("big int", 2**70, "1180591620717411303424"),
            ("IntEnum", Level.STEP, "300"),
            ("float", 3.5, "3.5"),
            ("float with exponent", 1e21, "1e+21"),
            ("whole float", 2.0, "2"),
            ("float time", 1700000000.25, "1700000000.25"),
            ("infinity", float("inf"), "inf"),
            ("list of one", [pathlib.Path("p")], "p"),
        ] + [(f"{kind} argument", value, (TypeError, f"argument 2 {TOP}{kind}"))
             for value, kind in NOT_TEXT] + [
            ("list item", ["x", None], (TypeError, f"item 1 of argument 2 {ITEM}NoneType")),
            ("list item bool", [False], (TypeError, f"item 0 of argument 2 {ITEM}bool")),
            ("nested list", [["x"]], (TypeError, f"item 0 of argument 2 {ITEM}list")),
            ("__fspath__ giving an int", FsPath(3),
             (TypeError, "expected FsPath.__fspath__() to return str or bytes, not int")),
            ("NUL in str", "x\0", (ValueError, "argument 2 contains a NUL character")),
            ("NUL in bytes", b"x\0", (ValueError, "argument 2 contains a NUL character")),
            ("NUL in Path", pathlib.Path("x\0"),
             (ValueError, "argument 2 contains a NUL character")),
            ("NUL in list item", ["x", "\0"],
             (ValueError, "item 1 of argument 2 contains a NUL character")),
            ("surrogate", "\udcff",
             (ValueError, "argument 2 cannot be encoded in UTF-8: surrogates not allowed")),
            ("surrogate in list item", ["\ud800x"],
             (ValueError,
              "item 0 of argument 2 cannot be encoded in UTF-8: surrogates not allowed")),
        ]

    def test_argument_kinds(self):
        # Fault guarded: Path, bytes, int and float refused, and positions
        # counted from 0.  info's message shows the text the library got
        # for the argument after "--" (argument 2).
        for what, value, expected in self.kinds():
            with self.subTest(what):
                if isinstance(expected, str):
                    self.assertLibraryError(f"opening '{expected}': No such file or directory",
                                            zyltool.info, "--", value)
                else:
                    exc, message = expected
                    with self.assertRaises(exc) as caught:
                        zyltool.info("--", value)
                    self.assertEqual(str(caught.exception), message)

    def test_every_function_counts_from_1(self):
        self.make_db()
        before = os.stat(self.db)
        for func in FUNCTIONS:
            for args, message in [((None,), f"argument 1 {TOP}NoneType"),
                                  ((self.db, True), f"argument 2 {TOP}bool"),
                                  ((self.db, [1, {}]), f"item 1 of argument 2 {ITEM}dict")]:
                with self.subTest(func=func.__name__, args=args):
                    with self.assertRaises(TypeError) as caught:
                        func(*args)
                    self.assertEqual(str(caught.exception), message)
        # No call reached the library.
        self.assertEqual(os.stat(self.db).st_mtime_ns, before.st_mtime_ns)

    def test_paths_and_numbers_as_users_write_them(self):
        db = pathlib.Path(self.db)
        self.assertIsNone(zyltool.create(db, "--start", START, "--step", Level.STEP, DEFS))
        for t, x in [(1700000100, 1.5), (1700000400, 2.25)]:
            zyltool.update(db, f"{t}:{x}:{x * 2}")
        self.assertEqual(zyltool.last(db), 1700000400)
        self.assertEqual(zyltool.first(os.fsencode(self.db)), 1700000400 - 9 * STEP)
        self.assertEqual(
            zyltool.fetch(FsPath(self.db), "AVERAGE", "--start", START, "--end", 1700000700.0),
            ((START, 1700000700, STEP), ("x", "y"), [(1.5, 3.0), (2.25, 4.5), (None, None)]))
        info = zyltool.info(db)
        self.assertEqual(info["filename"], self.db)
        self.assertEqual(info["step"], STEP)
        self.assertIsNone(zyltool.tune(db, "--heartbeat", "x:900"))
        self.assertIsNone(zyltool.resize(db, 0, "GROW", 5))
        self.assertEqual(zyltool.info(pathlib.Path("resize.zyl"))["rra[0].rows"], 15)
        # Each argument stays one word: a time and a value are two readings.
        self.assertLibraryError(f"{self.db}: expected timestamp not found in data source from "
                                "1700000700", zyltool.update, db, 1700000700, 3.5)

    def test_float_text_whatever_the_locale(self):
        # Fault guarded: a float written with the locale's decimal comma.
        locales = os.path.join(self.dir, "locales")
        os.mkdir(locales)
        if shutil.which("localedef") is None:
            self.skipTest("no localedef here")
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                               os.path.join(locales, "de_DE.UTF-8")], capture_output=True)
        if made.returncode not in (0, 1):  # 1: made, with warnings
            self.skipTest("no de_DE locale can be made here: " + made.stderr.decode())
        code = f"""
import locale, os, zyltool
locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
try:
    zyltool.update({self.db!r}, "--", 3.5)
except zyltool.error as e:
    print(e.args[0])
"""
        self.make_db()
        env = dict(os.environ, LOCPATH=locales)
        out = subprocess.run([sys.executable, "-B", "-c", code], env=env, check=True,
                             capture_output=True, text=True)
        self.assertEqual(out.stdout, f"{self.db}: expected timestamp not found in data source "
                         "from 3.5\n")

    def test_list_changed_while_converted(self):
        # Fault guarded: items read past the end of a list that an
        # __fspath__ emptied.
        items = []
        items += [Shrinking(items), "b", "c"]
        self.assertLibraryError("opening 'shrunk': No such file or directory", zyltool.info, items)

    def test_keywords_refused(self):
        for func in FUNCTIONS:
            with self.subTest(func=func.__name__):
                with self.assertRaises(TypeError):
                    func(self.db, file=self.db)

    def test_text_arguments(self):
        # Non-ASCII text reaches the library as UTF-8 and comes back the same.
        self.db = os.path.join(self.dir, "données-\u00e9\u4e2d.zyl")
        self.make_db()
        self.assertEqual(zyltool.info(self.db)["filename"], self.db)
        missing = os.path.join(self.dir, "\u00e9t\u00e9.zyl")
        self.assertLibraryError(f"opening '{missing}': No such file or directory",
                                zyltool.info, missing)

    def test_huge_lists(self):
        self.make_db()
        # A million strings make one vector; the library refuses the count.
        many = ["1700000700:1:1"] * 1_000_000
        with self.assertRaises(zyltool.error):
            zyltool.info(self.db, many)
        # More strings than a C argument count holds are refused before any
        # memory is taken for them (the same list, 2200 times).
        million = ["x"] * 1_000_000
        with self.assertRaises(OverflowError) as caught:
            zyltool.info(*([million] * 2200))
        self.assertEqual(str(caught.exception), "too many arguments: more than 2147483646 strings")


class LeakTest(FileTest):
    def test_failing_calls_keep_no_references(self):
        # Fault guarded: a refused or failing call holding on to its arguments.
        self.make_db()
        name = os.path.join(self.dir, "no", "such.zyl")  # even create fails
        bad = {"x": 1}
        items = ["a", "b", bad]
        nul = "a\0b"
        defs = list(DEFS)
        path = pathlib.Path(name)
        number = 12345.5
        args = [(name,), (items,), (name, bad), (nul,), (name, defs), (path, number),
                (name, [path, number, bad]), (FsPath(path),)]
        calls = [(func, a) for func in FUNCTIONS for a in args]
        # And calls that succeed, with their results dropped.
        calls += [(zyltool.info, (self.db,)), (zyltool.last, (pathlib.Path(self.db),)),
                  (zyltool.fetch, (self.db, "AVERAGE", ["--start", str(START), "-e", "1700000700"]))]
        tracked = (name, bad, items, nul, defs, path, number)
        before = [sys.getrefcount(o) for o in tracked]
        for _ in range(1000):
            for func, a in calls:
                try:
                    func(*a)
                except (TypeError, ValueError, zyltool.error):
                    pass
        after = [sys.getrefcount(o) for o in tracked]
        self.assertEqual(after, before)

    def test_failing_calls_keep_no_memory(self):
        # Fault guarded: the argument vector kept when a conversion fails.
        self.make_db()
        cases = [(self.db, ["a"] * 50 + [1]), (self.db, "x", ["a\0"]), (self.db, ["b"] * 20, None),
                 (self.db + "-missing", ["c"] * 10), (self.db, ["\udcff"]),
                 (pathlib.Path(self.db), [1.5, 2**70] * 10, None)]

        def run(n):
            for _ in range(n):
                for func in (zyltool.info, zyltool.fetch, zyltool.update):
                    for a in cases:
                        try:
                            func(*a)
                        except (TypeError, ValueError, zyltool.error):
                            pass

        tracemalloc.start()
        self.addCleanup(tracemalloc.stop)
        run(200)
        gc.collect()
        base = tracemalloc.get_traced_memory()[0]
        run(2000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - base
        # A vector of 52 entries kept per call would be 2.5 MB here.
        self.assertLess(grown, 64 * 1024)

    def test_repeated_calls_keep_rss(self):
        # Fault guarded: memory the library hands out (info lists, fetched
        # rows, names) or the vector not released after a call.  Run in a
        # child without ASan's quarantine, which would hold freed memory.
        self.make_db()
        code = f"""
import pathlib, zyltool
db = {self.db!r}
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
def run(n):
    for i in range(n):
        if i % 4 == 0:
            zyltool.info(db)
        elif i % 4 == 1:
            zyltool.fetch(db, "AVERAGE", "--start", "{START}", "--end", "1700000700")
        elif i % 4 == 2:
            try:
                zyltool.update(db, "1700000400:1:1")
            except zyltool.error:
                pass
        else:
            try:
                zyltool.info(pathlib.Path(db), [db, 5, None])
            except TypeError:
                pass
run(10000)
base = rss()
run(100000)
print(rss() - base)
"""
        env = dict(os.environ)
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
        out = subprocess.run([sys.executable, "-B", "-c", code], env=env, check=True,
                             capture_output=True, text=True)
        grown = int(out.stdout)
        # One 24-byte block kept per call would be 2.4 MB.
        self.assertLess(grown, 1024 * 1024, out.stderr)


def setUpModule():
    # The tests reach files directly unless they name a daemon.
    os.environ.pop("ZYLCACHED_ADDRESS", None)


if __name__ == "__main__":
    unittest.main()
