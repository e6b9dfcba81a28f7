"""The safety limit of the tests' waits, and how many times the long loops
repeat.

Importable as `limits`: pytest puts this directory on sys.path.
"""

import os

# Seconds any one wait, join or risky call of a test may take before the test
# fails; never reached when a test passes.
LIMIT = 30

# scripts/sanitize preloads the ASan runtime. There the loops that repeat one
# path many times and count exactly (the leak checks) run fewer rounds: every
# path still runs, under a runtime that makes each fork and allocation several
# times dearer, and the full counts run in scripts/test. A loop whose check
# counts how often a race was hit keeps its count: fewer rounds miss it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def rounds(full, sanitized):
    """How many times a long loop repeats in this run."""
    return sanitized if SANITIZED else full
