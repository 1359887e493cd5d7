"""`trelk monitor`: a live terminal view of the chip's output events.

Events per second per address, a rolling raster (one column per redraw, newest on the right),
totals, and the state of the event stream. The stream is kept running by renewing the request
well before it would end, so it never pauses; each pass drains everything queued into one NumPy
array and counts it with np.bincount, so the view keeps up with millions of events a second.

The display uses curses from the standard library: a fixed screen redrawn from counts, which
is all a view like this needs, without a further dependency. q, Ctrl-C, SIGTERM, SIGHUP or the
terminal closing (whether or not SIGHUP comes with it) quits between two passes, so the totals
include every event taken off the queue; the terminal is restored if it is still there, and the
summary goes to stderr if that can still be written.
"""
from __future__ import annotations

import collections
import contextlib
import os
import select
import signal
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Deque, Iterator, Optional

import numpy as np

from ._signals import SignalStop
from .conversions import EVENT_ADDRESSES
from .errors import BoardError

if TYPE_CHECKING:
    from .board import Board

# Each request asks for this long; it is renewed (moving its end) every RENEW_S, so a stream
# runs on as long as the monitor does, and a late renewal still finds it running.
REQUEST_S = 4.0
RENEW_S = 0.5
RATE_WINDOW_S = 1.0
RAMP = " .:-=+*#%@"
# On the way out, how long the stream's last packet may take to come in.
STREAM_END_WAIT_S = 5.0


class Tally:
    """Counts of events per address: totals, one column per redraw, and rates over the last second."""

    def __init__(self, columns: int = 200) -> None:
        self.totals = np.zeros(EVENT_ADDRESSES, dtype=np.int64)
        self.pending = np.zeros(EVENT_ADDRESSES, dtype=np.int64)
        self.columns: Deque[np.ndarray] = collections.deque(maxlen=columns)
        self._recent: Deque[tuple[float, float, np.ndarray]] = collections.deque()
        self._column_start: Optional[float] = None

    @property
    def total(self) -> int:
        return int(self.totals.sum())

    def add(self, addresses: np.ndarray) -> None:
        """Counts a batch of events by address."""
        if len(addresses):
            counts = np.bincount(addresses.astype(np.intp, copy=False), minlength=EVENT_ADDRESSES)
            self.pending += counts[:EVENT_ADDRESSES]
            self.totals += counts[:EVENT_ADDRESSES]

    def close_column(self, now: float) -> None:
        """Ends the current raster column at `now`."""
        start = self._column_start if self._column_start is not None else now
        column = self.pending.copy()
        # The raster shows rates, so a column that lasted a little longer does not look busier.
        self.columns.append(column / (now - start) if now > start else column.astype(np.float64))
        self._recent.append((start, now, column))
        while self._recent and self._recent[0][1] < now - RATE_WINDOW_S:
            self._recent.popleft()
        self.pending[:] = 0
        self._column_start = now

    def rates(self) -> np.ndarray:
        """Events per second per address over about the last second."""
        if not self._recent:
            return np.zeros(EVENT_ADDRESSES)
        span = self._recent[-1][1] - self._recent[0][0]
        counts = np.sum([c for _, _, c in self._recent], axis=0)
        return counts / span if span > 0 else np.zeros(EVENT_ADDRESSES)

    def raster_row(self, address: int, width: int) -> str:
        """The last `width` columns of one address, denser for a higher rate."""
        if width <= 0:
            return ""
        shown = list(self.columns)[-width:]
        if not shown:
            return ""
        data = np.array(shown)
        peak = data.max()
        row = data[:, address]
        if peak <= 0:
            return " " * len(row)
        levels = np.where(row > 0, 1 + np.floor(row * (len(RAMP) - 2) / peak), 0)
        return "".join(RAMP[int(level)] for level in levels)


class _Monitor:
    def __init__(self, board: "Board", refresh: float) -> None:
        self.board = board
        self.refresh = refresh
        self.tally = Tally()
        self.started = time.monotonic()
        self.refreshes = 0
        self.last_pass_s = 0.0
        self.identity = ""
        self.next_renewal = 0.0
        self.next_draw = 0.0
        self.stop = SignalStop(raise_on_second=True)
        self.resumed = False
        self.hung_up = False
        # The terminal the view is drawn on and read from: a hang-up shows on it as POLLHUP.
        self._terminal = select.poll()
        for fd in (0, 1):
            with contextlib.suppress(OSError):
                if os.isatty(fd):
                    self._terminal.register(fd, 0)

    def terminal_gone(self) -> bool:
        """True once the terminal has hung up (it closed), noted in `hung_up`."""
        if not self.hung_up:
            self.hung_up = any(events & (select.POLLHUP | select.POLLERR | select.POLLNVAL)
                               for _, events in self._terminal.poll(0))
        return self.hung_up

    def keep_stream(self, now: float, next_renewal: float) -> float:
        if now < next_renewal:
            return next_renewal
        if not self.board.stream_running:
            # Let anything left of an earlier stream come in first: its closing packet would
            # otherwise end the new request as it arrives. Any answered command is behind it.
            self.board.serial_number()
        self.board.request_events(seconds=REQUEST_S)
        return now + RENEW_S

    def step(self, now: float) -> bool:
        """One pass: keeps the stream requested, drains and counts what arrived, and closes a raster
        column when a redraw is due. True when the view should be redrawn."""
        self.next_renewal = self.keep_stream(now, self.next_renewal)
        began = time.monotonic()
        self.tally.add(self.board.read_events()["address"])
        self.last_pass_s = time.monotonic() - began
        now = time.monotonic()
        if now < self.next_draw:
            return False
        self.tally.close_column(now)
        self.refreshes += 1
        # Keep the beat; after a stall, go on from now rather than rushing to catch up.
        self.next_draw = max(self.next_draw + self.refresh, now + self.refresh / 2)
        return True

    def loop(self, screen: Any) -> None:
        import curses

        with contextlib.suppress(curses.error):
            curses.curs_set(0)
        screen.timeout(10)
        self.next_draw = time.monotonic() + self.refresh
        # A terminal that closes ends the view as SIGHUP does, also where SIGHUP is ignored (nohup).
        while self.stop.received is None and not self.terminal_gone():
            if self.resumed:
                self.resumed = False
                with contextlib.suppress(curses.error):  # a hang-up comes with SIGCONT
                    curses.reset_prog_mode()
                screen.clearok(True)
            now = time.monotonic()
            if self.step(now):
                try:
                    self.draw(screen, now)
                except curses.error:
                    if not self.terminal_gone():
                        raise
            key = screen.getch()
            if key in (ord("q"), ord("Q")):
                return

    def finish(self) -> None:
        """Ends the stream and counts what was still on its way."""
        self.board.request_events(seconds=0)
        self.board.wait_stream_end(timeout=STREAM_END_WAIT_S)
        self.tally.add(self.board.read_events()["address"])

    def end_stream_quietly(self) -> None:
        """After an interruption: asks the board to stop streaming, counting nothing more."""
        with contextlib.suppress(BoardError):
            self.board.request_events(seconds=0)

    def draw(self, screen: Any, now: float) -> None:
        import curses

        height, width = screen.getmaxyx()
        elapsed = now - self.started
        rates = self.tally.rates()
        running = self.board.stream_running
        dropped = self.board.dropped_events
        lines = [
            f"trelk monitor (q quits)  {self.board.path}  {self.identity}",
            f"stream: {'running' if running else 'idle   '}  events/s: {rates.sum():>12,.0f}  "
            f"total: {self.tally.total:>14,}  dropped: {dropped:,}",
            f"elapsed: {elapsed:7.1f} s  redraws/s: {self.refreshes / elapsed if elapsed > 0 else 0:5.1f}  "
            f"drain: {self.last_pass_s * 1e3:6.1f} ms",
            "",
            f"{'addr':>4} {'events/s':>12} {'total':>14}  raster, one column per {self.refresh:g} s (newest right)",
        ]
        raster_width = max(0, width - 34)
        for address in range(EVENT_ADDRESSES):
            lines.append(f"{address:>4} {rates[address]:>12,.0f} {int(self.tally.totals[address]):>14,}  "
                         f"|{self.tally.raster_row(address, raster_width)}")
        screen.erase()
        for y, text in enumerate(lines[:height]):
            try:
                screen.addnstr(y, 0, text, max(0, width - 1))
            except curses.error:
                pass  # a terminal too small for the line
        screen.refresh()


def run(board: "Board", refresh: float = 0.2) -> int:
    """Shows the live view until q, Ctrl-C, SIGTERM, SIGHUP or a hang-up of the terminal; returns the
    exit status (0)."""
    import curses

    if threading.current_thread() is not threading.main_thread():
        # Only the main thread can take the signals that end it cleanly; curses would take them.
        raise RuntimeError("the monitor runs in the main thread only: it must take Ctrl-C and SIGTERM to end cleanly")
    monitor = _Monitor(board, refresh)
    # A signal ends the loop between two passes. A second one interrupts what runs then, and as
    # the batch in hand may be lost with it, no totals are claimed.
    with monitor.stop, _curses_signals_restored(monitor):
        firmware = board.firmware_version()
        serial = board.serial_number()
        monitor.identity = f"firmware {'.'.join(map(str, firmware))}  serial {serial} (0x{serial:X})"
        try:
            _in_curses(monitor.loop)
        except KeyboardInterrupt:
            _leave_curses()
            monitor.end_stream_quietly()
            raise
        except BaseException:
            _leave_curses()
            # The board failed (or was lost): that is the error to report, not a failing clean-up.
            with contextlib.suppress(BoardError):
                monitor.finish()
            raise
        monitor.finish()
    elapsed = time.monotonic() - monitor.started
    _tell(f"trelk monitor: {monitor.tally.total} events in {elapsed:.1f} s, {monitor.refreshes} redraws "
          f"({monitor.refreshes / elapsed if elapsed > 0 else 0:.1f}/s), {board.dropped_events} dropped")
    return 0


def _tell(message: str) -> None:
    """A line on stderr, if there is one that can still be written: after a hang-up the terminal is gone."""
    if sys.stderr is None:
        return
    with contextlib.suppress(OSError, ValueError):
        sys.stderr.write(message + "\n")
        sys.stderr.flush()


def _in_curses(loop: Callable[[Any], None]) -> None:
    """Runs `loop` on a curses screen, as curses.wrapper does, but gives the terminal back step by
    step whatever each step says: after a hang-up every one of them fails, and that must not turn
    the ending into an error. A KeyboardInterrupt (a second signal) still goes through."""
    import curses

    screen = curses.initscr()
    try:
        curses.noecho()
        curses.cbreak()
        screen.keypad(True)
        with contextlib.suppress(curses.error):
            curses.start_color()
        loop(screen)
    finally:
        steps: tuple[Callable[[], object], ...] = (lambda: screen.keypad(False), curses.echo, curses.nocbreak,
                                                   curses.endwin)
        for step in steps:
            with contextlib.suppress(curses.error):
                step()


def _leave_curses() -> None:
    """Gives the terminal back if curses still has it: a second signal can cut curses' own
    clean-up short before it does."""
    import curses

    with contextlib.suppress(curses.error):
        if not curses.isendwin():
            curses.endwin()


@contextlib.contextmanager
def _curses_signals_restored(monitor: _Monitor) -> Iterator[None]:
    """Gives back SIGTSTP and SIGWINCH, which curses takes for itself and keeps after it ends (a
    later Ctrl-Z would bring the old view back), and notes SIGCONT meanwhile: after a stop that
    curses did not see (kill -STOP), the terminal's modes are set again."""
    kept = {signum: signal.getsignal(signum) for signum in (signal.SIGTSTP, signal.SIGWINCH, signal.SIGCONT)}

    def resumed(signum: int, frame: Any) -> None:
        monitor.resumed = True
        previous = kept[signal.SIGCONT]
        if callable(previous):
            previous(signum, frame)

    if kept[signal.SIGCONT] is not None:
        signal.signal(signal.SIGCONT, resumed)
    try:
        yield
    finally:
        for signum, handler in kept.items():
            if handler is not None:
                signal.signal(signum, handler)
