"""Logging for ombrel tasks."""
