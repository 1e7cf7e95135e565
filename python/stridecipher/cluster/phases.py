"""The phases of a run of encipher_files, and how a run ends in each.

A run goes through its phases in order, and how it ends at a signal
(SIGINT, SIGTERM, SIGHUP) or at a failure (an error at a read, a write, a
sync, a rename, a mkdir or an unlink) is decided here, from the phase it
has reached, and from nothing else: ENDINGS is the table that
doc/cluster.md gives, and Run keeps the phase of one run and says what a
signal does in it.
"""

import enum
import signal
import threading
from typing import NamedTuple, Optional


class Phase(enum.IntEnum):
    """Where a run is: each phase is entered once the step it names is
    done, and the run stays in it until the next is."""
    # The run is being planned: its inputs checked, a cluster asked for.
    # (A wrong command line, found before, is status 2.)
    PLANNING = 0
    # The inputs are checked and planned; a cluster, where one is asked
    # for, answered. --out may then be made, as mkdir -p makes it.
    PLANNED = 1
    # Everything the run will do in --out is checked; nothing made in it.
    CHECKED = 2
    # The lock is held; the folders of the outputs are being made.
    LOCKED = 3
    # Every folder the outputs need is there; earlier runs' leftovers are
    # cleared and the tasks are being handed out.
    FOLDERS_MADE = 4
    # Every task is handed out; outputs are written and take their names.
    HANDED_OUT = 5
    # Every task has ended well: every byte is written and synced.
    WRITTEN = 6
    # Every output has its name: the last rename is done.
    NAMED = 7
    # The folders are synced: the run is over.
    SYNCED = 8


class Outcome(NamedTuple):
    """How a run ends: its exit status (None: 128 and the signal's
    number), what stays and what the run removes before it ends."""
    status: Optional[int]
    stays: str
    removed: str


_BEFORE = "old outputs"
_WRITING = ("old outputs not yet replaced, the new outputs finished, "
            "the lock")
_CLEARED = "this run's temporaries, the folders it made that hold nothing"

# For each phase, the ending at a signal and the ending at a failure.
ENDINGS: dict[Phase, tuple[Outcome, Outcome]] = {
    Phase.PLANNING: (Outcome(None, _BEFORE, "nothing"),
                     Outcome(1, _BEFORE, "nothing")),
    Phase.PLANNED: (Outcome(None, f"{_BEFORE}, a --out the run made",
                            "nothing"),
                    Outcome(1, f"{_BEFORE}, a --out the run made",
                            "nothing")),
    Phase.CHECKED: (Outcome(None, f"{_BEFORE}, a --out the run made",
                            "nothing"),
                    Outcome(1, f"{_BEFORE}, a --out the run made",
                            "nothing")),
    Phase.LOCKED: (Outcome(None, f"{_BEFORE}, the lock", _CLEARED),
                   Outcome(1, f"{_BEFORE}, the lock", _CLEARED)),
    Phase.FOLDERS_MADE: (Outcome(None, _WRITING, _CLEARED),
                         Outcome(1, _WRITING, _CLEARED)),
    Phase.HANDED_OUT: (Outcome(None, _WRITING, _CLEARED),
                       Outcome(1, _WRITING, _CLEARED)),
    Phase.WRITTEN: (Outcome(None, _WRITING, _CLEARED),
                    Outcome(1, _WRITING, _CLEARED)),
    # Every output is whole and named: a signal is ignored, and a failure
    # (a folder's sync) removes nothing.
    Phase.NAMED: (Outcome(0, "every new output, the lock", "nothing"),
                  Outcome(1, "every new output, the lock", "nothing")),
    Phase.SYNCED: (Outcome(0, "every new output, the lock", "nothing"),
                   Outcome(1, "every new output, the lock", "nothing")),
}


def ending(phase: Phase, signum: Optional[int] = None) -> Outcome:
    """How a run in phase ends at the signal signum, or at a failure where
    signum is None."""
    at_signal, at_failure = ENDINGS[phase]
    if signum is None:
        return at_failure
    if at_signal.status is None:
        return at_signal._replace(status=128 + signum)
    return at_signal


def goes_on(phase: Phase) -> bool:
    """Whether a run in phase goes on to its end at a signal: every output
    has its name."""
    return ending(phase, int(signal.SIGINT)).status == 0


class Run:
    """The phase of one run, entered in order from one thread or many,
    and, for the command, what a signal does: the first signal before
    every output is named ends the run (the handler raises
    KeyboardInterrupt, which the run takes as its end); one once every
    output is named, or once the run is ending, is ignored, so that a
    second signal cannot cut short the removal of the temporaries."""

    def __init__(self) -> None:
        # Reentrant: the command's handler asks it from the thread that may
        # be holding it, between two steps of its own.
        self._lock = threading.RLock()
        self.phase = Phase.PLANNING
        # The signal that ends the run, once one has; whether the run is
        # ending, at a signal or a failure.
        self.signum: Optional[int] = None
        self.ending = False

    def enter(self, phase: Phase) -> None:
        """Moves the run on to phase; never back."""
        with self._lock:
            if phase > self.phase:
                self.phase = phase

    def takes(self, signum: int) -> bool:
        """Whether the signal signum, just received, ends the run now: the
        run is neither ending nor past the phase where a signal counts.
        Records it where it does."""
        with self._lock:
            if self.ending or goes_on(self.phase):
                return False
            self.ending = True
            self.signum = signum
            return True

    def fail(self) -> None:
        """The run is ending at a failure: a signal from now on is
        ignored."""
        with self._lock:
            self.ending = True

    def outcome(self) -> Outcome:
        """How the run ends, as it stands: at its signal, where one ended
        it, else at a failure."""
        with self._lock:
            return ending(self.phase, self.signum)
