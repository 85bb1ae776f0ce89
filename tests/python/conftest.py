import os
import sys

# Tests import the extension from the build's python folder (scripts/test sets PYTHONPATH to it).
_default = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
if not any(os.path.isfile(os.path.join(p, "orvane", "__init__.py")) for p in sys.path if p):
    sys.path.insert(0, os.path.abspath(_default))
