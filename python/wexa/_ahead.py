"""Work on the next item of an iterator while the caller uses the current one."""
from __future__ import annotations

from typing import Iterator, Optional, TypeVar

T = TypeVar("T")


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
