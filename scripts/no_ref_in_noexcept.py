#!/usr/bin/env python3
"""Fails on a `ref` that would die in a noexcept destructor of the standard library.

Dropping a last reference may run Python code, and Python code may end the
thread with a forced unwind, which cannot leave a noexcept frame. The
destructors of std::vector, std::optional, std::unique_ptr, std::pair and the
other containers below are noexcept, so none of them may hold a `ref`, nor a
class or struct that holds one (directly or through another such type).
`owning_list` (support/owning_list.hpp) is the list to use instead.

Usage: no_ref_in_noexcept.py [FILE ...]; without files, every C++ file under
native/. Exits 1 and names each place when it finds the pattern.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

CONTAINERS = (
    "vector",
    "optional",
    "unique_ptr",
    "shared_ptr",
    "pair",
    "tuple",
    "deque",
    "list",
    "forward_list",
    "map",
    "multimap",
    "set",
    "multiset",
    "unordered_map",
    "unordered_multimap",
    "unordered_set",
    "unordered_multiset",
    "variant",
    "function",
)
CONTAINER = re.compile(r"\bstd::(" + "|".join(CONTAINERS) + r")\s*<")
CLASS_HEAD = re.compile(r"\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def strip(text: str) -> str:
    """The source without comments and string literals, line breaks kept."""

    def blank(match: re.Match[str]) -> str:
        return re.sub(r"[^\n]", " ", match.group(0))

    return COMMENT.sub(blank, STRING.sub(blank, text))


def closing(text: str, start: int, opening: str, close: str) -> int:
    """The index just past the bracket that closes the one before `start`."""
    depth = 1
    at = start
    while at < len(text) and depth:
        if text[at] == opening:
            depth += 1
        elif text[at] == close:
            depth -= 1
        at += 1
    return at


def class_bodies(text: str) -> list[tuple[str, str]]:
    """(name, body) of every class and struct defined in `text`."""
    found = []
    for head in CLASS_HEAD.finditer(text):
        end = closing(text, head.end(), "{", "}")
        found.append((head.group(1), text[head.end() : end - 1]))
    return found


def data_members(body: str) -> str:
    """The body at nesting depth 0: member declarations, not function bodies."""
    out, depth = [], 0
    for ch in body:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def owners_of_refs(sources: dict[Path, str]) -> set[str]:
    """The names of the types that hold a `ref`, directly or in a member."""
    bodies = [
        (name, data_members(body)) for text in sources.values() for name, body in class_bodies(text)
    ]
    owners = {"ref"}
    while True:
        pattern = re.compile(r"\b(?:" + "|".join(sorted(owners)) + r")\b(?!\s*[&*(:])")
        grown = owners | {name for name, members in bodies if pattern.search(members)}
        if grown == owners:
            return owners
        owners = grown


def findings(sources: dict[Path, str], owners: set[str]) -> list[str]:
    owner = re.compile(r"\b(?:" + "|".join(sorted(owners)) + r")\b(?!\s*[&*])")
    problems = []
    for path, text in sources.items():
        for use in CONTAINER.finditer(text):
            arguments = text[use.end() : closing(text, use.end(), "<", ">") - 1]
            held = owner.search(arguments)
            if held:
                line = text.count("\n", 0, use.start()) + 1
                problems.append(
                    f"{path}:{line}: std::{use.group(1)}<{' '.join(arguments.split())}> holds "
                    f"`{held.group(0)}`, whose last reference would be dropped in a noexcept "
                    "destructor (use owning_list, or hold borrowed pointers)"
                )
    return problems


def main(argv: list[str]) -> int:
    paths = [Path(a) for a in argv] or sorted(
        p for p in Path("native").rglob("*") if p.suffix in {".cpp", ".hpp"}
    )
    # Types are learnt from every file of native/, so a header's struct is
    # known when only the file that uses it is checked.
    known = {
        p: strip(p.read_text()) for p in Path("native").rglob("*") if p.suffix in {".cpp", ".hpp"}
    }
    sources = known | {p: strip(p.read_text()) for p in paths}
    problems = findings({p: sources[p] for p in paths}, owners_of_refs(sources))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
