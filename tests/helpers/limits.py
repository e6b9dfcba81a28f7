"""The safety limit of the tests' waits.

Importable as `limits`: pytest puts this directory on sys.path.
"""

# Seconds any one wait, join or risky call of a test may take before the test
# fails; never reached when a test passes.
LIMIT = 30
