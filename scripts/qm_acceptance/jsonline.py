"""A parser of the program's one JSON line that keeps what a plain scanner relies on:
member order and numbers as they were printed."""

import re


# The line: JSON exactly as the program prints it (schemas/README.md, "The line").


class Num(float):
    """A number that remembers how it was written."""

    def __new__(cls, text):
        value = float.__new__(cls, float(text))
        value.text = text
        return value


class LayoutError(Exception):
    pass


class LineParser:
    NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?")

    def __init__(self, text):
        self.text = text
        self.at = 0

    def fail(self, what):
        raise LayoutError("%s at offset %d" % (what, self.at))

    def take(self, literal):
        if not self.text.startswith(literal, self.at):
            self.fail("%r expected" % literal)
        self.at += len(literal)

    def document(self):
        value = self.value()
        if self.at != len(self.text):
            self.fail("text after the document")
        return value

    def value(self):
        c = self.text[self.at : self.at + 1]
        if c == "{":
            return self.object()
        if c == "[":
            return self.array()
        if c == '"':
            return self.string()
        for word, value in (("true", True), ("false", False), ("null", None)):
            if self.text.startswith(word, self.at):
                self.at += len(word)
                return value
        match = self.NUMBER.match(self.text, self.at)
        if not match:
            self.fail("no value")
        self.at = match.end()
        return Num(match.group(0))

    def object(self):
        self.take("{")
        members = {}
        if self.text.startswith("}", self.at):
            self.at += 1
            return members
        while True:
            name = self.string()
            if name in members:
                self.fail("member %r twice" % name)
            self.take(": ")
            members[name] = self.value()
            if self.text.startswith("}", self.at):
                self.at += 1
                return members
            self.take(", ")

    def array(self):
        self.take("[")
        items = []
        if self.text.startswith("]", self.at):
            self.at += 1
            return items
        while True:
            items.append(self.value())
            if self.text.startswith("]", self.at):
                self.at += 1
                return items
            self.take(", ")

    def string(self):
        self.take('"')
        out = []
        while True:
            if self.at >= len(self.text):
                self.fail("unterminated string")
            c = self.text[self.at]
            self.at += 1
            if c == '"':
                return "".join(out)
            if ord(c) < 0x20:
                self.fail("raw control character")
            if c != "\\":
                out.append(c)
                continue
            e = self.text[self.at : self.at + 1]
            self.at += 1
            if e in '"\\':
                out.append(e)
            elif e in "nrt":
                out.append({"n": "\n", "r": "\r", "t": "\t"}[e])
            elif e == "u":
                digits = self.text[self.at : self.at + 4]
                if not re.fullmatch(r"00[01][0-9a-f]", digits) or digits in ("000a", "000d", "0009"):
                    self.fail("escape \\u%s is not one the program writes" % digits)
                out.append(chr(int(digits, 16)))
                self.at += 4
            else:
                self.fail("escape \\%s is not one the program writes" % e)
