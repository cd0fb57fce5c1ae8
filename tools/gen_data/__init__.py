"""corvex data generator: turns evaluated nuclear data into the compiled-in tables.

Run ``python -m tools.gen_data --help`` from the project root (see tools/README.md).
"""
