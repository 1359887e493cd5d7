"""`trelk monitor` for real, in a terminal: a detached tmux session runs it against a virtual board
streaming millions of events a second; the screen is read back, the keys are sent, and the shell
finds its terminal settings as they were. Its passes are also driven directly, where a signal
can be made to land at the worst moment."""
import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import trelk
from lab_support import WAIT_S, read_terminal, sent
from trelk import monitor

needs_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is missing (scripts/setup installs it)")

BIN = pathlib.Path(sys.executable).parent


class Tmux:
    """A tmux server of our own, on its own socket, with one shell in a 120x30 terminal."""

    def __init__(self, directory, env):
        self.socket = str(directory / "tmux.sock")
        self.env = env
        self.run("new-session", "-d", "-s", "t", "-x", "120", "-y", "30", "bash --norc --noprofile")

    def run(self, *args, timeout=WAIT_S):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, check=True).stdout

    def type(self, *keys):
        self.run("send-keys", "-t", "t", *keys)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "t")

    def alternate_screen(self):
        return self.run("display-message", "-p", "-t", "t", "#{alternate_on}").strip() == "1"

    def wait_screen(self, predicate, what):
        """The screen once `predicate` holds for it; fails after the deadline, saying what it showed."""
        deadline = time.monotonic() + WAIT_S
        while True:
            screen = self.screen()
            if predicate(screen):
                return screen
            assert time.monotonic() < deadline, f"never saw {what}; the screen showed:\n{screen}"
            # Nothing signals a redraw to the outside: look again at the pace of the monitor's own frames.
            time.sleep(0.05)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=WAIT_S)


@pytest.fixture
def tmux():
    # A short directory: a socket path may not be longer than about 100 bytes.
    directory = pathlib.Path(tempfile.mkdtemp(prefix="trelk-tmux-"))
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}", TERM="xterm-256color",
               XDG_RUNTIME_DIR=str(directory))
    env.pop("TMUX", None)
    session = Tmux(directory, env)
    try:
        yield session, directory
    finally:
        session.close()
        shutil.rmtree(directory, ignore_errors=True)


def figures(screen):
    total = re.search(r"total:\s+([\d,]+)", screen)
    rate = re.search(r"events/s:\s+([\d,]+)", screen)
    dropped = re.search(r"dropped: ([\d,]+)", screen)
    if not (total and rate and dropped):
        return None
    return tuple(int(m.group(1).replace(",", "")) for m in (total, rate, dropped))


def row_totals(screen):
    """The total of each output address's row, or None while the view shows no rows."""
    rows = [line for line in screen.splitlines() if re.match(r"\s+[0-7]\s+[\d,]+\s+[\d,]+\s+\|", line)]
    return [int(r.split()[2].replace(",", "")) for r in rows] or None


def shell_child(session):
    """The pid of the command the tmux shell runs."""
    shell = session.run("display-message", "-p", "-t", "t", "#{pane_pid}").strip()
    with open(f"/proc/{shell}/task/{shell}/children") as children:
        return int(children.read().split()[0])


@needs_tmux
@pytest.mark.parametrize("quit_key", ["q", "C-c", "SIGTERM", "SIGTERM, SIGINT"])
def test_monitor_shows_live_figures_and_restores_the_terminal(tmux, quit_key):
    session, directory = tmux
    done = f"done-{os.getpid()}"
    # The shell notes its terminal settings before and after, the exit status, and then signals.
    session.type(f"cd {directory}; stty -g > before; "
                 f"trelk --virtual --virtual-event-rate 4000000 monitor 2> err; echo $? > status; "
                 f"stty -g > after; tmux -S {session.socket} wait-for -S {done}", "Enter")

    first = figures(session.wait_screen(lambda s: (f := figures(s)) is not None and f[0] > 0 and "running" in s,
                                        "the monitor counting events"))
    assert session.alternate_screen()
    # A look can catch the terminal halfway through a redraw (the header new, the rows not yet):
    # the view must show a whole frame whose rows add up to its total.
    later = session.wait_screen(lambda s: (f := figures(s)) is not None and f[0] > first[0]
                                and row_totals(s) is not None and sum(row_totals(s)) == f[0],
                                "the total grow between two looks, with the rows adding up to it")
    total, rate, dropped = figures(later)
    assert rate > 0 and dropped == 0
    assert len(row_totals(later)) == 8  # one line per output address, each with its rate, total and raster

    if quit_key.startswith("SIG"):
        child = shell_child(session)
        for name in quit_key.split(", "):
            os.kill(child, getattr(signal, name))
    else:
        session.type(quit_key)
    session.run("wait-for", done)

    status = (directory / "status").read_text()
    assert (directory / "after").read_text() == (directory / "before").read_text()
    assert not session.alternate_screen()
    err = (directory / "err").read_text()
    assert "Traceback" not in err
    summary = re.search(r"trelk monitor: (\d+) events in .* (\d+) dropped", err)
    sent = re.search(r"the virtual board sent (\d+) events", err)
    if quit_key == "SIGTERM, SIGINT" and status != "0\n":
        # The second signal cut the clean-up short, or what came after it: the exit says which
        # signal ended it, and totals, if they were claimed at all, count every event the board
        # sent. (A pass it cut short may have lost the batch in hand: then none are claimed.)
        assert status in ("130\n", "143\n"), err
        if summary and sent:
            assert int(summary.group(1)) == int(sent.group(1)), err
        return
    assert status == "0\n", err
    assert summary and sent, err
    # Nothing lost on the way: every event the board made was counted.
    assert int(summary.group(1)) == int(sent.group(1)) and summary.group(2) == "0"
    assert int(summary.group(1)) >= total


@needs_tmux
def test_a_board_lost_while_watching_ends_the_monitor_with_one_line(tmux):
    import pytrelk_virtual

    session, directory = tmux
    done = f"done-{os.getpid()}"
    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_rate(100000)
        session.type(f"cd {directory}; stty -g > before; trelk -d {board.path} monitor 2> err; echo $? > status; "
                     f"stty -g > after; tmux -S {session.socket} wait-for -S {done}", "Enter")
        session.wait_screen(lambda s: (f := figures(s)) is not None and f[0] > 0, "the monitor counting events")
        board.vanish_now()
        session.run("wait-for", done)
    assert (directory / "status").read_text() == "1\n"
    assert (directory / "after").read_text() == (directory / "before").read_text()
    assert not session.alternate_screen()
    err = (directory / "err").read_text()
    assert "Traceback" not in err and err.count("\n") == 1, err
    assert err.startswith(f"trelk monitor: {board.path}: ")


@pytest.fixture
def default_signal_handlers():
    """SIGINT, SIGTERM and SIGHUP at their defaults for the test (a shell may have started the
    tests with SIGINT ignored), and as they were afterwards."""
    kept = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    yield
    for signum, handler in kept.items():
        signal.signal(signum, handler)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_between_taking_a_batch_and_counting_it_loses_nothing(board, signum, default_signal_handlers):
    """The signal arrives just after a batch left the queue: the pass still counts it, the loop
    stops, and the totals end equal to what the board sent."""
    board.set_event_rate(1_000_000)
    with trelk.Board(board.path) as lab_board:
        view = monitor._Monitor(lab_board, refresh=0.05)
        take = lab_board.read_events
        passes = []

        def read_events_then_signal(**kwargs):
            batch = take(**kwargs)
            passes.append(len(batch))
            if len(passes) == 3:
                signal.raise_signal(signum)  # its handler runs before the batch is returned
            return batch

        lab_board.read_events = read_events_then_signal
        with view.stop:
            deadline = time.monotonic() + WAIT_S
            while view.stop.received is None:
                assert time.monotonic() < deadline, f"the signal never stopped the loop ({len(passes)} passes)"
                view.step(time.monotonic())
                time.sleep(0.01)
            assert len(passes) == 3 and view.tally.total == sum(passes)
            view.finish()
        assert signal.getsignal(signum) in (signal.SIG_DFL, signal.default_int_handler), "handler given back"
        assert view.tally.total == board.counters().events_sent > 0


def test_the_monitor_refuses_to_run_off_the_main_thread(board):
    """Only the main thread takes the signals that end it cleanly: elsewhere curses would take
    SIGTERM for itself, and Ctrl-C would stop the main thread instead."""
    with trelk.Board(board.path) as lab_board:
        before = len(sent(board))
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(_raised(lambda: monitor.run(lab_board))))
        worker.start()
        worker.join(WAIT_S)
        assert outcome == ["the monitor runs in the main thread only: it must take Ctrl-C and SIGTERM to end cleanly"]
        assert len(sent(board)) == before, "nothing sent"


def _raised(call):
    try:
        call()
    except RuntimeError as error:
        return str(error)
    return "returned"


AFTER_THE_MONITOR = """
import signal, pytrelk_virtual, trelk
from trelk import monitor

def caught():
    # What the process catches at the C level, whatever Python believes.
    mask = next(int(line.split()[1], 16) for line in open("/proc/self/status") if line.startswith("SigCgt"))
    return sorted(s.name for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP, signal.SIGWINCH,
                                   signal.SIGCONT) if mask >> (s - 1) & 1)

with open("caught", "w") as out:
    out.write(" ".join(caught()) + "\\n")
    with pytrelk_virtual.VirtualBoard() as virtual, trelk.Board(virtual.path) as board:
        virtual.set_event_rate(100000)
        out.write(f"{monitor.run(board, refresh=0.05)}\\n")
    out.write(" ".join(caught()) + "\\n")
"""


@needs_tmux
def test_after_the_monitor_a_script_has_its_signals_as_before(tmux):
    """curses takes Ctrl-Z and window changes for itself and keeps them after it ends: a later
    Ctrl-Z would bring the old view back over the script's own output. The monitor gives them
    back, and its own handlers for the signals that stop it too."""
    session, directory = tmux
    (directory / "after.py").write_text(AFTER_THE_MONITOR)
    done = f"done-{os.getpid()}"
    session.type(f"cd {directory}; {sys.executable} after.py 2> err; tmux -S {session.socket} wait-for -S {done}", "Enter")
    session.wait_screen(lambda s: (f := figures(s)) is not None and f[0] > 0, "the monitor counting events")
    session.type("q")
    session.run("wait-for", done)
    before, status, after = (directory / "caught").read_text().splitlines()
    assert status == "0", (directory / "err").read_text()
    assert after == before


SECOND_SIGNAL_WHILE_CURSES_LEAVES = """
import json, signal, sys, termios
import curses, pytrelk_virtual, trelk
from trelk import monitor

signal.signal(signal.SIGINT, signal.default_int_handler)
result = {}
with pytrelk_virtual.VirtualBoard() as virtual, trelk.Board(virtual.path) as board:
    virtual.set_event_rate(100_000)
    take, passes = board.read_events, []

    def read_events(**kwargs):
        batch = take(**kwargs)
        passes.append(len(batch))
        if len(passes) == 5:
            signal.raise_signal(signal.SIGINT)  # the first: the loop ends
        return batch

    echo = curses.echo

    def echo_after_a_signal(*args):
        signal.raise_signal(signal.SIGINT)  # the second, inside curses' own clean-up, before endwin
        return echo(*args)

    board.read_events, curses.echo = read_events, echo_after_a_signal
    try:
        monitor.run(board, refresh=0.05)
        result["ended"] = "returned"
    except KeyboardInterrupt:
        result["ended"] = "interrupted"
    curses.echo = echo
lflag = termios.tcgetattr(0)[3]
result["echo"], result["canonical"] = bool(lflag & termios.ECHO), bool(lflag & termios.ICANON)
print(json.dumps(result), file=sys.stderr)
"""


def test_a_second_signal_inside_curses_clean_up_still_restores_the_terminal(tmp_path):
    script = tmp_path / "second.py"
    script.write_text(SECOND_SIGNAL_WHILE_CURSES_LEAVES)
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.environ["TERM"] = "xterm-256color"
            os.dup2(os.open(tmp_path / "result", os.O_WRONLY | os.O_CREAT, 0o600), 2)
            os.execv(sys.executable, [sys.executable, str(script)])
        finally:
            os._exit(127)
    shown = read_terminal(terminal)
    os.close(terminal)
    _, status = os.waitpid(pid, 0)
    report = (tmp_path / "result").read_text()
    assert os.waitstatus_to_exitcode(status) == 0, report
    result = json.loads(report.splitlines()[-1])
    assert result == {"ended": "interrupted", "echo": True, "canonical": True}
    assert b"\x1b[?1049h" in shown and shown.rfind(b"\x1b[?1049l") > shown.rfind(b"\x1b[?1049h"), \
        "left the alternate screen"


def _read_until(terminal, wanted):
    """What the terminal shows until `wanted` has appeared in it; fails after the deadline."""
    shown = b""
    deadline = time.monotonic() + WAIT_S
    while wanted not in shown:
        left = deadline - time.monotonic()
        assert left > 0, f"never saw {wanted!r}; the terminal showed:\n{shown[-2000:]!r}"
        ready, _, _ = select.select([terminal], [], [], left)
        if ready:
            shown += os.read(terminal, 65536)
    return shown


@pytest.mark.parametrize("stderr, sighup", [
    ("file", "default"),      # the summary still has somewhere to go
    ("terminal", "default"),  # the summary has nowhere left to go
    ("file", "ignored"),      # nohup-style: only the terminal itself says it is gone
], ids=["stderr-to-a-file", "stderr-on-the-terminal", "sighup-ignored"])
def test_a_terminal_that_closes_ends_the_monitor_as_sighup_does(tmp_path, stderr, sighup):
    """The terminal goes away under a running view (its window closed): the monitor ends as it ends
    on SIGHUP, with exit status 0, the stream ended, the virtual board stopped and the summary where
    it can still be written; no traceback from curses' clean-up on a terminal that is gone."""
    err = tmp_path / "err"
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.environ["TERM"] = "xterm-256color"
            os.environ["XDG_RUNTIME_DIR"] = str(tmp_path)
            if stderr == "file":
                os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT, 0o600), 2)
            if sighup == "ignored":
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
            os.execv(sys.executable, [sys.executable, "-m", "trelk", "--virtual", "monitor", "--refresh", "0.05"])
        finally:
            os._exit(127)
    ended = os.pidfd_open(pid)
    try:
        try:
            shown = _read_until(terminal, b"total:")
        finally:
            os.close(terminal)  # the hang-up
        if not select.select([ended], [], [], WAIT_S)[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the monitor went on after its terminal closed")
    finally:
        os.close(ended)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, err.read_text() if err.exists() else shown[-2000:]
    if stderr == "file":
        text = err.read_text()
        assert "Traceback" not in text, text
        announced, summary, made = text.splitlines()
        virtual = announced.removeprefix("trelk: using a virtual board at ")
        counted = re.fullmatch(r"trelk monitor: (\d+) events in .* 0 dropped", summary)
        sent = re.fullmatch(r"trelk monitor: the virtual board sent (\d+) events", made)
        assert counted and sent, text
        assert int(counted.group(1)) == int(sent.group(1)) > 0, text
    else:
        virtual = re.search(rb"using a virtual board at (\S+)", shown).group(1).decode()
    assert not os.path.lexists(virtual), "the virtual board was stopped"
