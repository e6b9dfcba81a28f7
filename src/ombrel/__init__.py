"""Ombrel: test automation."""
