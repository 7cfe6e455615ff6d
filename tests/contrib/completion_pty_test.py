#!/usr/bin/python3
"""The bash completion as people use it: an interactive bash on a
pseudo-terminal, a command line typed, TAB (or TAB TAB) pressed, and the
line readline left and the list it showed read back.  bash splits the line
at ':' and '=', so every DEF:, DS:, RRA: and NAME:VALUE argument tests that
the completion joins the pieces again and hands readline only what follows
the last break.

Usage: completion_pty_test.py plain|bash-completion COMPLETION_FILE ZYLTOOL

"plain" sources the completion file into a bash without bash-completion;
"bash-completion" loads Debian's bash-completion, which finds the file (as
installed, under completions/zyltool and completions/zylupdate) on the first
TAB.  The databases are made by ZYLTOOL in a scratch directory; zylupdate is
taken from ZYLTOOL's directory.  Exits 77 (skipped) when bash or, for
"bash-completion", the package is missing.
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios

SKIP = 77
BASH = "/bin/bash"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PROMPT = "zyl-test$ "
# Guards against a hang only; a completion takes well under a second.
TIMEOUT = 120
SHOW_KEY = b"\x14"  # C-t, bound to print the line and clear it
MARK = re.compile(rb"\n@@\[(.*?)\]@@\r?\n", re.S)

ALL_RRA = {c + ":" for c in ("AVERAGE MIN MAX LAST HWPREDICT MHWPREDICT SEASONAL DEVSEASONAL "
                             "DEVPREDICT FAILURES").split()}
NAMES_COLON = {"temp:", "in-bytes:", "cpu_user:"}

# (what, typed, tabs, the line after, the list shown or None).  The list is
# what readline prints: the replies as readline inserts them.
CASES = [
    ("command", "zyltool fe", 1, "zyltool fetch ", None),
    ("commands", "zyltool update", 2, "zyltool update", {"update", "updatev"}),
    ("option", "zyltool fetch --fo", 1, "zyltool fetch --format ", None),
    ("option value", "zyltool fetch temp.zyl --format ", 2, None, {"csv", "json", "text"}),
    ("fetch CF", "zyltool fetch temp.zyl ", 2, None, {"AVERAGE", "MAX"}),
    ("DEF file", "zyltool graph out.png DEF:t=te", 1,
     "zyltool graph out.png DEF:t=temp.zyl:", None),
    ("DEF name", "zyltool graph out.png DEF:t=temp.zyl:te", 1,
     "zyltool graph out.png DEF:t=temp.zyl:temp:", None),
    ("DEF names", "zyltool graph out.png DEF:t=temp.zyl:", 2, None, NAMES_COLON),
    ("DEF name with -", "zyltool graph out.png DEF:b=temp.zyl:in", 1,
     "zyltool graph out.png DEF:b=temp.zyl:in-bytes:", None),
    ("DEF name with _", "zyltool graphv out.png DEF:c=temp.zyl:cp", 1,
     "zyltool graphv out.png DEF:c=temp.zyl:cpu_user:", None),
    ("DEF CF", "zyltool graph out.png DEF:t=temp.zyl:temp:M", 1,
     "zyltool graph out.png DEF:t=temp.zyl:temp:MAX ", None),
    ("DEF CFs", "zyltool graph out.png DEF:t=temp.zyl:temp:", 2, None, {"AVERAGE", "MAX"}),
    ("DEF directory", "zyltool graph out.png DEF:l=da", 1,
     "zyltool graph out.png DEF:l=data/", None),
    ("DEF file in directory", "zyltool graph out.png DEF:l=data/", 1,
     "zyltool graph out.png DEF:l=data/hw.zyl:", None),
    ("DEF name in directory", "zyltool graph out.png DEF:l=data/hw.zyl:lo", 1,
     "zyltool graph out.png DEF:l=data/hw.zyl:load_avg:", None),
    ("DEF CF in directory", "zyltool graph out.png DEF:l=data/hw.zyl:load_avg:L", 1,
     "zyltool graph out.png DEF:l=data/hw.zyl:load_avg:LAST ", None),
    ("DEF in xport", "zyltool xport --step 300 DEF:n=data/hw.zyl:ne", 1,
     "zyltool xport --step 300 DEF:n=data/hw.zyl:net-rx:", None),
    ("DEF field", "zyltool graph out.png DEF:t=temp.zyl:temp:AVERAGE:re", 1,
     "zyltool graph out.png DEF:t=temp.zyl:temp:AVERAGE:reduce=", None),
    ("DEF reduce", "zyltool graph out.png DEF:t=temp.zyl:temp:AVERAGE:reduce=M", 2,
     "zyltool graph out.png DEF:t=temp.zyl:temp:AVERAGE:reduce=M", {"MAX", "MIN"}),
    ("template names", "zyltool update temp.zyl -t ", 2, None, {"temp", "in-bytes", "cpu_user"}),
    ("template second", "zyltool update temp.zyl -t temp:in", 1,
     "zyltool update temp.zyl -t temp:in-bytes ", None),
    ("template after =", "zyltool updatev temp.zyl --template=temp:cp", 1,
     "zyltool updatev temp.zyl --template=temp:cpu_user ", None),
    ("zylupdate template", "zylupdate temp.zyl -t cpu_user:te", 1,
     "zylupdate temp.zyl -t cpu_user:temp ", None),
    ("RRA keywords", "zyltool create new.zyl RRA:", 2, None, ALL_RRA),
    ("RRA keyword", "zyltool create new.zyl RRA:HW", 1,
     "zyltool create new.zyl RRA:HWPREDICT:", None),
    ("RRA CF", "zyltool create new.zyl DS:a:GAUGE:600:U:U RRA:AV", 1,
     "zyltool create new.zyl DS:a:GAUGE:600:U:U RRA:AVERAGE:", None),
    ("DS type", "zyltool create new.zyl DS:temp:GA", 1,
     "zyltool create new.zyl DS:temp:GAUGE:", None),
    ("DS types", "zyltool create new.zyl DS:in-bytes:", 2, None,
     {"GAUGE:", "COUNTER:", "DERIVE:", "ABSOLUTE:", "COMPUTE:"}),
    ("definition", "zyltool create --step 60 new.zyl D", 1,
     "zyltool create --step 60 new.zyl DS:", None),
    ("heartbeat names", "zyltool tune temp.zyl --heartbeat ", 2, None, NAMES_COLON),
    ("heartbeat name", "zyltool tune temp.zyl --heartbeat in", 1,
     "zyltool tune temp.zyl --heartbeat in-bytes:", None),
    ("heartbeat after =", "zyltool tune temp.zyl --heartbeat=cp", 1,
     "zyltool tune temp.zyl --heartbeat=cpu_user:", None),
    ("maximum", "zyltool tune temp.zyl -a te", 1, "zyltool tune temp.zyl -a temp:", None),
    ("type of tune", "zyltool tune temp.zyl -d temp:CO", 1,
     "zyltool tune temp.zyl -d temp:COUNTER ", None),
    ("types of tune", "zyltool tune temp.zyl --data-source-type cpu_user:", 2, None,
     {"GAUGE", "COUNTER", "DERIVE", "ABSOLUTE"}),
    ("aberrant reset", "zyltool tune temp.zyl --aberrant-reset cp", 1,
     "zyltool tune temp.zyl --aberrant-reset cpu_user ", None),
    ("file under ~", "zyltool tune ~/h.zyl --heartbeat up", 1,
     "zyltool tune ~/h.zyl --heartbeat up_time:", None),
    ("image format", "zyltool graph out.png --imgformat S", 1,
     "zyltool graph out.png --imgformat SVG ", None),
    ("directory", "zyltool last da", 1, "zyltool last data/", None),
    ("file", "zyltool info data/h", 1, "zyltool info data/hw.zyl ", None),
]

# With ':' and '=' taken out of COMP_WORDBREAKS bash splits at blanks only,
# and readline replaces the whole word.
WHOLE_WORD_CASES = [
    ("whole DEF name", "zyltool graph out.png DEF:t=temp.zyl:te", 1,
     "zyltool graph out.png DEF:t=temp.zyl:temp:", None),
    ("whole DEF file", "zyltool graph out.png DEF:l=data/", 1,
     "zyltool graph out.png DEF:l=data/hw.zyl:", None),
    ("whole heartbeat after =", "zyltool tune temp.zyl --heartbeat=in", 1,
     "zyltool tune temp.zyl --heartbeat=in-bytes:", None),
    ("whole template", "zyltool update temp.zyl -t temp:", 2,
     None, {"temp:temp", "temp:in-bytes", "temp:cpu_user"}),
]


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


class Terminal:
    """An interactive bash on the master side of a pseudo-terminal."""

    def __init__(self, cwd, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(BASH, ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        # Wide enough that no line wraps: readline on a dumb terminal would
        # scroll the line sideways.
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        self.buffer = b""

    def send(self, data):
        while data:
            n = os.write(self.fd, data)
            data = data[n:]

    def wait_for(self, pattern, keep=False):
        """Reads until PATTERN (compiled bytes) matches; returns the output
        before the match and the match, and keeps what follows (with KEEP,
        the match too)."""
        waited = 0.0
        while True:
            m = pattern.search(self.buffer)
            if m:
                before = self.buffer[: m.start()]
                self.buffer = self.buffer[m.start() if keep else m.end():]
                return before, m
            if waited >= TIMEOUT:
                raise TimeoutError("no %r in %r" % (pattern.pattern, self.buffer[-2000:]))
            ready, _, _ = select.select([self.fd], [], [], 1.0)
            waited += 1.0
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise EOFError("bash ended: %r" % self.buffer[-2000:])
                self.buffer += chunk
                waited = 0.0

    def run(self, command, number):
        """Types COMMAND and waits until bash has run it: the echo of a
        number bash computes cannot be the echo of the typed line."""
        self.send(command.encode() + b"\n")
        self.send(b"echo sync-$((%d + 1))\n" % number)
        self.wait_for(re.compile(rb"sync-%d\r?\n" % (number + 1)))
        self.wait_for_prompt()

    def wait_for_prompt(self):
        """Waits until readline shows the prompt: it has the terminal then,
        so what is typed next is not echoed by the line discipline."""
        self.wait_for(re.compile(re.escape(PROMPT.encode())), keep=True)

    def holds(self, condition, number):
        """Whether the shell CONDITION holds in the interactive bash."""
        self.send(b"if %s; then echo yes-$((%d + 1)); else echo no-$((%d + 1)); fi\n"
                  % (condition.encode(), number, number))
        _, m = self.wait_for(re.compile(rb"(yes|no)-%d\r?\n" % (number + 1)))
        self.wait_for_prompt()
        return m.group(1) == b"yes"

    def close(self):
        try:
            self.send(b"\x15exit\n")
        except OSError:
            pass
        for _ in range(100):
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            select.select([], [], [], 0.1)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def shown_list(output):
    """The words readline listed: every line of OUTPUT but the prompt
    lines, which carry the typed text."""
    text = re.sub(rb"[\x00-\x09\x0b-\x1f\x7f]", b"", output).decode("utf-8", "replace")
    words = set()
    for line in text.split("\n"):
        if PROMPT.strip() in line:
            continue
        words.update(line.split())
    return words


def make_databases(zyltool, work, home):
    def create(name, *definitions, cwd=work):
        subprocess.run([zyltool, "create", name, "--start", "1700000000", *definitions],
                       cwd=cwd, check=True)

    create("temp.zyl", "DS:temp:GAUGE:600:U:U", "DS:in-bytes:COUNTER:600:U:U",
           "DS:cpu_user:GAUGE:600:0:100", "RRA:AVERAGE:0.5:1:10", "RRA:MAX:0.5:6:10")
    os.mkdir(os.path.join(work, "data"))
    create("data/hw.zyl", "DS:load_avg:GAUGE:600:U:U", "DS:net-rx:DERIVE:600:0:U",
           "RRA:AVERAGE:0.5:1:10", "RRA:LAST:0.5:1:10")
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write("not a database\n")
    create("h.zyl", "DS:up_time:GAUGE:600:U:U", "RRA:LAST:0.5:1:10", cwd=home)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("plain", "bash-completion"):
        sys.exit("usage: completion_pty_test.py plain|bash-completion COMPLETION_FILE ZYLTOOL")
    mode = sys.argv[1]
    completion, zyltool = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if not os.access(BASH, os.X_OK):
        skip("no " + BASH)
    if mode == "bash-completion" and not os.path.exists(BASH_COMPLETION):
        skip("bash-completion is not installed (" + BASH_COMPLETION + ")")
    tool_dir = os.path.dirname(zyltool)
    has_zylupdate = os.access(os.path.join(tool_dir, "zylupdate"), os.X_OK)

    scratch = tempfile.mkdtemp(prefix="zyl-completion-")
    term = None
    failures = []
    try:
        home = os.path.join(scratch, "home")
        work = os.path.join(scratch, "work")
        completions = os.path.join(home, "share", "bash-completion", "completions")
        os.makedirs(completions)
        os.mkdir(work)
        for name in ("zyltool", "zylupdate"):
            os.symlink(completion, os.path.join(completions, name))
        with open(os.path.join(home, "inputrc"), "w") as f:
            f.write("")
        make_databases(zyltool, work, home)

        env = {k: v for k, v in os.environ.items()
               if k not in ("BASH_ENV", "ENV", "PROMPT_COMMAND", "CDPATH", "GLOBIGNORE",
                            "ZYLCACHED_ADDRESS", "HISTFILE", "INPUTRC", "XDG_DATA_DIRS",
                            "BASH_COMPLETION_USER_DIR", "LS_COLORS")}
        env.update({
            "TERM": "dumb",
            "PS1": PROMPT,
            "PS2": "> ",
            "HOME": home,
            "INPUTRC": os.path.join(home, "inputrc"),
            "HISTFILE": os.path.join(home, "history"),
            "LC_ALL": "C",
            "PATH": tool_dir + ":/usr/bin:/bin",
            "BASH_COMPLETION_USER_DIR": os.path.join(home, "share", "bash-completion"),
            "XDG_DATA_DIRS": os.path.join(home, "share"),
        })
        term = Terminal(work, env)
        term.wait_for_prompt()
        setup = [
            "set +o histexpand",
            "bind 'set bell-style none'",
            "bind 'set enable-bracketed-paste off'",
            "bind 'set horizontal-scroll-mode off'",
            "bind 'set completion-query-items 10000'",
            "bind 'set page-completions off'",
            "bind 'set show-all-if-ambiguous off'",
            "bind 'set completion-ignore-case off'",
            "bind 'set colored-stats off'",
            "bind 'set visible-stats off'",
            "_zyl_show() { printf '\\n@@[%s]@@\\n' \"$READLINE_LINE\";"
            " READLINE_LINE=; READLINE_POINT=0; }",
            "bind -x '\"\\C-t\": _zyl_show'",
        ]
        if mode == "plain":
            setup.append("source '%s'" % completion)
        else:
            setup.append("source '%s'" % BASH_COMPLETION)
        for number, command in enumerate(setup):
            term.run(command, 100 + 2 * number)

        if mode == "bash-completion" and term.holds("complete -p zyltool >/dev/null 2>&1", 500):
            failures.append("the completion was there before the first TAB: "
                            "the loader did not load it")
        for case in CASES + [None] + WHOLE_WORD_CASES:
            if case is None:
                term.run("COMP_WORDBREAKS=${COMP_WORDBREAKS//[:=]/}", 600)
                continue
            what, typed, tabs, want_line, want_list = case
            if typed.startswith("zylupdate") and not has_zylupdate:
                continue
            term.send(typed.encode() + b"\t" * tabs + SHOW_KEY)
            before, m = term.wait_for(MARK)
            term.wait_for_prompt()
            line = m.group(1).decode("utf-8", "replace")
            expected_line = typed if want_line is None else want_line
            if line != expected_line:
                failures.append("%s: '%s' + %d TAB: line '%s', want '%s'"
                                % (what, typed, tabs, line, expected_line))
            if want_list is not None:
                got = shown_list(before)
                if got != want_list:
                    failures.append("%s: '%s' + %d TAB: listed %s, want %s"
                                    % (what, typed, tabs, sorted(got), sorted(want_list)))
        # The functions came from the file (in the second mode: the file the
        # loader found), and ran with or without bash-completion's words.
        if not term.holds("[[ $(complete -p zyltool) == *_zyltool* ]]", 502):
            failures.append("zyltool is not completed by _zyltool")
        if term.holds("declare -F _init_completion >/dev/null", 504) != (mode == "bash-completion"):
            failures.append("_init_completion is %s"
                            % ("missing" if mode == "bash-completion" else "there"))
    finally:
        if term is not None:
            term.close()
        shutil.rmtree(scratch, ignore_errors=True)

    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("completion in an interactive bash (%s): %d cases complete as expected"
          % (mode, len(CASES) + len(WHOLE_WORD_CASES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
