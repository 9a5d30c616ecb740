"""Runs the ``kavlo`` command as ``python -m kavlo``."""

from kavlo.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
