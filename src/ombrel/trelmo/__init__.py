"""Test steps and the signals that end them (in-package stand-in for trelmo)."""
