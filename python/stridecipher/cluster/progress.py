"""The progress display of a run, on the client: a bar on standard error
of the bytes read, with its share, its time, the files whose outputs
have their names, and the time left and the rate, as pv and tqdm show
them; drawn where the run is asked for it (the command: where standard
error is a terminal), never wider than the terminal, and given up at the
first failed write (a terminal that hung up) while the run goes on. Its
own, not tqdm's: tqdm gives up only at EIO, and raises any other failed
write into the run; pads a line with spaces where this one clears it,
which its tests and a narrowed terminal rely on; and starts a thread of
its own to watch the bar."""

import os
import sys
import time


class _Progress:
    """A bar on standard error of the bytes read, by both passes: a file
    cut into blocks is read twice, one enciphered whole once; beside it,
    its time, how many of the files have their outputs, then the time
    left and the rate (the bytes read a second since the start; "?" left
    until a byte is, none once the bar is at 100%), or in their place the
    note. Drawn at most ten times a second, and left, at 100% once every
    byte is read, with its time and its rate; and how many outputs were
    kept, made before, counted among the files that have theirs. With no
    byte to read (every output kept, or every input empty), the bar counts
    the files instead."""

    def __init__(self, total: int, shown: bool, note: str = "",
                 files: int = 0, kept: int = 0) -> None:
        self.total = total
        self.done = 0
        self.files = files
        self.files_done = kept
        self.kept = kept
        self.shown = shown
        # Said after the bar until the first task ends: why none has.
        self.note = note
        self.start = self.drawn = time.monotonic()
        if shown:
            self._draw()

    def add(self, count: int, files: int = 0) -> None:
        """Counts count bytes read, and files outputs made."""
        self.done += count
        self.files_done += files
        self.note = ""
        self.tick()

    def say(self, text: str) -> None:
        """text on a line of its own above the bar, which is drawn again
        below it."""
        if self.shown:
            self._write(f"\r{text}\x1b[K\n")
            self._draw()

    def tick(self) -> None:
        """Draws the bar again, its clock on, at most ten times a second."""
        if self.shown and time.monotonic() - self.drawn >= 0.1:
            self._draw()

    def close(self) -> None:
        """Draws the bar as the run left it, every task ended: with its time
        left and rate, never the note of why none has, which stays where
        no task was handed out (every output kept)."""
        self.note = ""
        if self.shown:
            self._draw()
            self.break_line()

    def break_line(self) -> None:
        """Ends the bar's line, so that what follows has a line of its
        own."""
        if self.shown:
            self.shown = False
            self._write("\n")

    def _draw(self) -> None:
        """Draws the line in the terminal's width as it is now (80 columns
        where standard error is no terminal), short of its last column, so
        that it never wraps: the bar narrows to ten columns, and what is
        still too wide is cut, a field at a time from the end: the note, or
        the rate and then the time left, first."""
        self.drawn = time.monotonic()
        done, total = (self.done, self.total) if self.total else \
            (self.files_done, self.files)
        part = min(done / total, 1.0) if total else 1.0
        try:
            columns = os.get_terminal_size(sys.stderr.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        room = (columns or 80) - 1
        elapsed = self.drawn - self.start
        rate = self.done / elapsed if elapsed > 0 else 0.0
        # None once nothing is left, which a run with no byte to read
        # reaches as its files have their outputs.
        left = "0.0s" if part == 1.0 else \
            _duration(max(self.total - self.done, 0) / rate) if rate > 0 \
            else "?s"
        # The note stands where the time left and the rate would, which
        # are not yet known while it is said.
        fields = [f" | {elapsed:5.1f}s",
                  f" | {self.files_done:,} of {self.files:,} files"]
        if self.kept:
            fields.append(f" | {self.kept:,} kept")
        fields += [f" | {self.note}"] if self.note else \
            [f" | {left} left", f", {_rate(rate)}"]
        status = f"] | {100 * part:3.0f}% Completed" + "".join(fields)
        width = max(10, min(40, room - 1 - len(status)))
        line = f"[{'#' * int(width * part):<{width}}{status}"
        # What is still too wide goes a field at a time from the end, so
        # that none is shown in part (a count cut short, a rate without
        # its unit); the share is cut only where the bar and it alone do
        # not fit.
        while fields and len(line) > room:
            line = line[:-len(fields.pop())]
        self._write(f"\r{line[:room]}\x1b[K")

    def _write(self, text: str) -> None:
        """text on standard error; where it fails, as on a terminal that
        has hung up, the bar is no longer shown, and the run goes on."""
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except OSError:
            self.shown = False


def _duration(seconds: float) -> str:
    """seconds as tqdm writes a time: tenths of a second below a minute,
    else minutes and seconds, or hours, minutes and seconds (1:02:03)."""
    if seconds < 60:
        return f"{seconds:.1f}s"
    minutes, whole = divmod(int(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02}:{whole:02}" if hours else \
        f"{minutes}:{whole:02}"


def _rate(count: float) -> str:
    """count bytes a second, in the unit of a thousand's power that keeps
    it below a thousand (B/s, kB/s, MB/s, GB/s, TB/s), as tqdm writes it."""
    for unit in ("", "k", "M", "G"):
        if count < 999.95:
            return f"{count:.1f} {unit}B/s"
        count /= 1000
    return f"{count:.1f} TB/s"
