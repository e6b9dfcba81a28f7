"""The demo (examples/demo.py) runs clean: no warning escapes it by accident."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_the_demo_runs_with_warnings_as_errors():
    done = subprocess.run(
        [sys.executable, "-W", "error", str(DEMO)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr
    # The uneven inputs it shows on purpose, and the warning they give.
    assert "warned: Pcall runs 2 children, the shortest input:" in done.stdout
