"""Where a run's tasks run: _Executor, a pool of threads of this process,
or a Dask client's workers, where each task is tried up to three times;
either is driven the same way (submit, wait, stop). Dask is imported only
where a client is given."""

import time
from collections.abc import Callable, Iterable
from concurrent import futures
from typing import Any, Optional


class _Executor:
    """Runs a run's tasks on a pool of threads of this process, or, with a
    client, on its Dask cluster, where each task is tried up to three
    times (a worker may die). A plan drives either the same way: submit a
    task, wait until some have ended, stop."""

    def __init__(self, threads: int, client: Any = None) -> None:
        self.client = client
        self.pool = None if client is not None else \
            futures.ThreadPoolExecutor(threads,
                                       thread_name_prefix="stridecipher")
        # The threads of the busiest process, whose batches of files
        # written whole must share its descriptors.
        self.per_process = threads if client is None else \
            max(client.nthreads().values(), default=1)
        # The workers seen, when they were last asked for, and whether one
        # was said to have left.
        self.seen: set[str] = set()
        self.asked = 0.0
        self.told = False

    def submit(self, task: Callable[..., Any], *args: Any) -> Any:
        if self.pool is not None:
            return self.pool.submit(task, *args)
        return self.client.submit(task, *args, pure=False, retries=2)

    def wait(self, pending: Iterable[Any],
             timeout: Optional[float] = None) -> set[Any]:
        """Those of the pending tasks that have ended, once one has, or
        none once timeout seconds have passed."""
        if self.pool is not None:
            return futures.wait(pending, timeout,
                                return_when=futures.FIRST_COMPLETED).done
        import asyncio

        from distributed import wait

        try:
            return set(wait(list(pending), timeout,
                            return_when="FIRST_COMPLETED").done)
        except (TimeoutError, asyncio.TimeoutError):
            return set()

    def lost_a_worker(self) -> bool:
        """Whether, once, a worker that the client saw has since left its
        Dask cluster (its tasks then run again on the others), asked of
        the scheduler at most every half second; on threads, never."""
        now = time.monotonic()
        if self.client is None or self.told or now < self.asked + 0.5:
            return False
        self.asked = now
        try:
            workers = set(self.client.scheduler_info()["workers"])
        except Exception:  # a scheduler gone is the run's to find
            return False
        self.told = bool(self.seen - workers)
        self.seen |= workers
        return self.told

    def waiting_note(self) -> str:
        """What the progress bar says while no task has ended: that the
        cluster has no worker yet, where it has none."""
        if self.client is not None and not self.client.nthreads():
            return "waiting for a worker to join the cluster"
        return ""

    def stop(self, pending: Iterable[Any], interrupted: bool) -> None:
        """Cancels the pending tasks not begun, in one call. On threads,
        after a failure, waits for those begun, which the run's guard stops
        at their next file; after a ^C, leaves them to the process's end,
        as one may be held. A Dask worker's tasks already begun run to
        their end."""
        if self.pool is not None:
            self.pool.shutdown(wait=not interrupted, cancel_futures=True)
        else:
            self.client.cancel(list(pending))

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown()
