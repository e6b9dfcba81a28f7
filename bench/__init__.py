"""Benchmarks of ombrel.async_ against the code a user would otherwise write.

Run from the repository root with ``python -m bench`` (``--quick`` for CI).
"""
