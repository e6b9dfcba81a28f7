"""The native sources, read as text by the tests that walk every site of a
pattern (every GIL release, every read).

Importable as `sources`: pytest puts this directory on sys.path.
"""

from pathlib import Path

NATIVE = Path(__file__).resolve().parents[2] / "native"


def native_lines(pattern, *, but=()):
    """`file:line: text` of every line of native/ that `pattern` matches,
    but in the files `but` names."""
    return [
        f"{path.relative_to(NATIVE)}:{number}: {line.strip()}"
        for path in sorted(NATIVE.rglob("*.[ch]pp"))
        if path not in but
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if pattern.search(line)
    ]
