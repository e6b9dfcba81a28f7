"""A tour of ombrel.async_: parallel calls in forked children, and locked objects."""

import logging
import threading

from ombrel.async_.fanout import Pcall
from ombrel.async_.synchronize import Lockable

logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")


def greet(greeting, name, punctuation="."):
    return f"{greeting}, {name}{punctuation}"


def show_units():
    print("== How a parallel call turns its arguments into units of work")
    call = Pcall(greet, cargs=("Hello",), iargs=[("Ada",), ("Grace",), ("Linus",)],
                 punctuation=["!", "?"])
    for unit in call._build_arguments():
        print(f"  {unit['target'].__name__}{unit['args']} {unit['kwargs']}")
    print(f"  -> {len(call._processes)} children (the shortest per-instance input decides)")


class Counter(Lockable):
    def __init__(self):
        super().__init__()
        self.value = 0

    @Lockable.locked
    def add(self, n):
        current = self.value
        threading.Event().wait(0.0001)  # widen the race a lock must close
        self.value = current + n


def show_lock():
    print("== A locked object used from two threads")
    counter = Counter()
    threads = [threading.Thread(target=lambda: [counter.add(1) for _ in range(200)])
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"  counter.value = {counter.value} (expected 400)")


if __name__ == "__main__":
    show_units()
    show_lock()
