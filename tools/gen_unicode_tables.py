#!/usr/bin/env python3
"""Placeholder generator: writes an empty table file."""
import sys
with open(sys.argv[2], "w") as f:
    f.write("// generated\n")
