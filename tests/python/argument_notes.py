"""The note a refused argument conversion carries, for the tests that check which parameter it names."""

import re


class noted:
    """Equal to the note naming the parameter `name`: "while processing '<name>'", with or without the
    conversion's ": expected <what>, got <what>" after it."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        pattern = rf"while processing '{re.escape(self.name)}'(: expected .+, got .+)?"
        return isinstance(other, str) and re.fullmatch(pattern, other) is not None

    def __repr__(self):
        return f"<the note naming {self.name!r}>"
