"""Sphinx settings of kavlo's API reference, built from the docstrings by `make docs`."""

from __future__ import annotations

import os
import sys

# The package under test: the staged build when PYTHONPATH names it, else the clone's kavlo/ with its built modules.
sys.path.insert(0, os.path.abspath(".."))

import kavlo  # noqa: E402

project = "kavlo"
release = version = kavlo.__version__
extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# Optional extras stay optional: the reference is built without importing them.
autodoc_mock_imports = ["dask", "distributed", "pandas"]
html_theme = "alabaster"
exclude_patterns = ["_build"]
# Docstrings are plain text written to be read in a terminal: shown as they are.
default_role = "literal"
