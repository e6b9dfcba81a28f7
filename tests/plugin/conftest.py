"""Runs pytest on a test file of its own, in a subprocess, and reads its report."""

import json
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

# Given to each run: a fixture that saves what caplog took in the call phase.
INNER_CONFTEST = """
import json
import pytest

@pytest.fixture
def saved_records(request, caplog):
    yield
    records = [
        {"name": r.name, "level": r.levelname, "message": r.getMessage(), "exc_text": r.exc_text}
        for r in caplog.get_records("call")
    ]
    with open(f"{request.node.name}.json", "w") as f:
        json.dump(records, f)
"""


@dataclass
class Run:
    returncode: int
    output: str
    folder: Path

    def sections(self, title, test=None):
        """The bodies of the report's sections called `title`, in report
        order: those of the test named `test`, or of every test."""
        found = []
        current = None
        for line in self.output.splitlines():
            banner = re.fullmatch(r"_{3,} (\S+) _{3,}", line)
            if banner:
                current = banner.group(1)
                continue
            header = re.fullmatch(r"-{3,} (.+?) -{3,}|={3,} (.+?) ={3,}", line)
            if header:
                name = header.group(1) or header.group(2)
                found.append([name, current, []])
                continue
            if found:
                found[-1][2].append(line)
        return [
            "\n".join(body)
            for name, owner, body in found
            if name == title and owner and test in (None, owner)
        ]

    def records(self, test):
        """What caplog held for the call phase of `test` (saved_records)."""
        return json.loads((self.folder / f"{test}.json").read_text())


@pytest.fixture
def run_pytest(tmp_path):
    """run_pytest(source, *args) runs pytest with `args` on `source` as
    test_inner.py (its -rP report shows the sections of passed tests too)."""

    def run(source, *args):
        (tmp_path / "pytest.ini").write_text("[pytest]\n")
        (tmp_path / "conftest.py").write_text(INNER_CONFTEST)
        (tmp_path / "test_inner.py").write_text(textwrap.dedent(source))
        done = subprocess.run(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rP", *args],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
            check=False,
        )
        return Run(done.returncode, done.stdout + done.stderr, tmp_path)

    return run
