"""The opening of a docstring, the text before its Parameters or Returns section (see test_docstrings.py)."""

import re


def opening(obj):
    return re.split(r"\n\n(?=Parameters:|Returns:)", obj.__doc__)[0]
