"""Work on the next items of an iterator while the caller uses the current one."""
from __future__ import annotations

import os
from collections import deque
from typing import Callable, Iterable, Iterator, Optional, TypeVar

T = TypeVar("T")
R = TypeVar("R")


def read_ahead(items: Iterator[T], name: str = "wexa-ahead") -> Iterator[T]:
    """The items of `items`, the next one made in a thread while the caller
    works on the current one. Worth it where both sides run without the
    interpreter lock (pyarrow parsing, numpy's shuffles, the engine): on two
    cores they overlap. One item more is held at a time; the items come in
    the same order and from the same single thread as without this, so a
    random generator inside `items` draws the same numbers. The thread has
    ended when this generator ends, however it ends."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=1, thread_name_prefix=name) as pool:
        ahead = pool.submit(_next_or_none, items)
        while True:
            item: Optional[T] = ahead.result()
            if item is None:
                return
            ahead = pool.submit(_next_or_none, items)
            yield item


def _next_or_none(items: Iterator[T]) -> Optional[T]:
    return next(items, None)


def map_ahead(function: Callable[[T], R], items: Iterable[T], name: str = "wexa-ahead",
              ahead: Optional[int] = None) -> Iterator[R]:
    """function(item) for every item, in order, computed by one thread per
    available core (at most four) up to `ahead` items (twice the threads by
    default) ahead of the caller. Worth it
    where `function` runs without the interpreter lock; each item's result
    must depend on the item alone, since the threads take them in any order.
    The threads have ended when this generator ends, however it ends."""
    from concurrent.futures import ThreadPoolExecutor

    workers = max(1, min(4, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1))
    items = iter(items)
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix=name)
    try:
        pending = deque()
        for item in items:
            pending.append(pool.submit(function, item))
            if len(pending) >= (2 * workers if ahead is None else max(1, ahead)):
                break
        while pending:
            result = pending.popleft().result()
            for item in items:
                pending.append(pool.submit(function, item))
                break
            yield result
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
