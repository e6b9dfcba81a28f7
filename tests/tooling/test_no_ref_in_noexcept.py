"""The check that no `ref` dies in a standard container's noexcept destructor."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "no_ref_in_noexcept.py"

HOLDER = """
struct holder {
    int count;
    ref value;
};
"""


def check(tmp_path, source, header=""):
    native = tmp_path / "native" / "fanout"
    native.mkdir(parents=True)
    (native / "planted.hpp").write_text(header)
    (native / "planted.cpp").write_text(source)
    return subprocess.run(
        [sys.executable, str(SCRIPT)], cwd=tmp_path, capture_output=True, text=True, check=False
    )


@pytest.mark.parametrize(
    "source, header",
    [
        ("std::vector<ref> items;", ""),
        ("std::vector<\n    ref> items;", ""),
        ("std::optional<holder> maybe;", HOLDER),
        ("std::vector<holder> many;", HOLDER),
        ("std::unique_ptr<holder> one;", HOLDER),
        ("std::pair<int, holder> two;", HOLDER),
        # through a struct that holds the struct that holds the ref
        ("struct outer { holder inner; };\nstd::vector<outer> nested;", HOLDER),
    ],
)
def test_fails_on_a_planted_pattern(tmp_path, source, header):
    result = check(tmp_path, source, header)
    assert result.returncode == 1
    assert "planted.cpp:" in result.stdout


@pytest.mark.parametrize(
    "source, header",
    [
        ("std::vector<PyObject*> borrowed;", ""),
        ("std::vector<holder*> pointers;", HOLDER),
        ("std::array<ref, 3> items;", ""),
        ("owning_list<holder> kept;", HOLDER),
        ('// std::vector<ref> in a comment\nconst char* s = "std::vector<ref>";', ""),
        ("std::vector<int> plain;", HOLDER),
    ],
)
def test_passes_what_drops_no_ref_in_a_noexcept_frame(tmp_path, source, header):
    result = check(tmp_path, source, header)
    assert result.returncode == 0, result.stdout
