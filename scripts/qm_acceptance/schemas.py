"""The validator of schemas/*.json: exactly the keywords those files use, with
x-member-order and x-decimals as schemas/README.md defines them."""

import json
import os
import re

from .catalog import schema_name
from .core import REPO
from .jsonline import LayoutError, LineParser, Num


# The schemas: exactly the keywords schemas/*.json use, with x-member-order and
# x-decimals as schemas/README.md defines them.

ANNOTATIONS = {"$schema", "$id", "$comment", "$defs", "title", "description"}
CHECKED = {
    "$ref", "type", "const", "enum", "minimum", "maximum", "minLength", "pattern", "required", "properties",
    "additionalProperties", "x-member-order", "x-decimals", "prefixItems", "items", "minItems", "maxItems",
    "oneOf", "anyOf",
}  # fmt: skip


def plain_integer(text):
    return re.fullmatch(r"-?(0|[1-9][0-9]*)", text) is not None and text != "-0"


def has_decimals(text, decimals):
    if decimals == 0:
        return plain_integer(text)
    whole, point, fraction = text.partition(".")
    return bool(point) and plain_integer(whole) and re.fullmatch(r"[0-9]{%d}" % decimals, fraction) is not None


def kind(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, Num):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, dict):
        return "object"
    if isinstance(value, list):
        return "array"
    return "null"


def json_equal(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) == float(b)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def shown(value):
    if isinstance(value, Num):
        return value.text
    if isinstance(value, (dict, list)):
        return kind(value)
    return json.dumps(value)


class Validator:
    def __init__(self, root):
        self.root = root

    def check(self, schema, value, path):
        if isinstance(schema, bool):
            return "" if schema else path + ": no value is allowed here"
        for keyword in schema:
            if keyword not in ANNOTATIONS and keyword not in CHECKED:
                return path + ": the schema uses unsupported keyword " + keyword
        for step in (self.reference, self.scalar, self.object, self.array, self.branches):
            problem = step(schema, value, path)
            if problem:
                return problem
        return ""

    def reference(self, schema, value, path):
        ref = schema.get("$ref")
        if ref is None:
            return ""
        if not ref.startswith("#/"):
            return path + ": only $ref to #/... is supported"
        target = self.root
        for step in ref[2:].split("/"):
            target = target.get(step) if isinstance(target, dict) else None
        if target is None:
            return path + ": $ref " + ref + " names nothing"
        return self.check(target, value, path)

    def scalar(self, schema, value, path):
        want = schema.get("type")
        if want is not None:
            if not isinstance(want, str):
                return path + ": only a single type name is supported"
            if want == "integer":
                if not (isinstance(value, Num) and plain_integer(value.text)):
                    what = value.text + " is not a plain integer" if isinstance(value, Num) else kind(value)
                    return path + ": " + what + " where integer is wanted"
            elif kind(value) != want:
                return path + ": " + kind(value) + " where " + want + " is wanted"
        if "const" in schema and not json_equal(schema["const"], value):
            return path + ": " + shown(value) + " is not " + json.dumps(schema["const"])
        if "enum" in schema and not any(json_equal(v, value) for v in schema["enum"]):
            return path + ": " + shown(value) + " is none of the enum"
        if isinstance(value, Num):
            decimals = schema.get("x-decimals")
            if decimals is not None and not has_decimals(value.text, decimals):
                return path + ": " + value.text + " is not written with %d decimals" % decimals
            if "minimum" in schema and value < schema["minimum"]:
                return path + ": " + value.text + " is below the minimum %s" % schema["minimum"]
            if "maximum" in schema and value > schema["maximum"]:
                return path + ": " + value.text + " is above the maximum %s" % schema["maximum"]
        if isinstance(value, str):
            if "minLength" in schema and len(value) < schema["minLength"]:
                return path + ": " + shown(value) + " is shorter than %d" % schema["minLength"]
            if "pattern" in schema and not re.search(schema["pattern"], value):
                return path + ": " + shown(value) + " does not match " + schema["pattern"]
        return ""

    def object(self, schema, value, path):
        if not isinstance(value, dict):
            return ""
        for name in schema.get("required", []):
            if name not in value:
                return path + ': member "%s" is missing' % name
        properties = schema.get("properties", {})
        additional = schema.get("additionalProperties")
        for name, member in value.items():
            sub = properties.get(name, additional)
            if sub is False and name not in properties:
                return path + ': member "%s" is not allowed' % name
            if sub is not None:
                problem = self.check(sub, member, path + "." + name)
                if problem:
                    return problem
        order = schema.get("x-member-order")
        if order is not None:
            last = -1
            last_name = None
            for name in value:
                if name not in order:
                    return path + ': member "%s" has no place in x-member-order' % name
                place = order.index(name)
                if place <= last:
                    return path + ': member "%s" is printed after "%s"' % (name, last_name)
                last, last_name = place, name
        return ""

    def array(self, schema, value, path):
        if not isinstance(value, list):
            return ""
        if "minItems" in schema and len(value) < schema["minItems"]:
            return path + ": %d elements, fewer than %d" % (len(value), schema["minItems"])
        if "maxItems" in schema and len(value) > schema["maxItems"]:
            return path + ": %d elements, more than %d" % (len(value), schema["maxItems"])
        prefix = schema.get("prefixItems", [])
        rest = schema.get("items")
        for i, item in enumerate(value):
            sub = prefix[i] if i < len(prefix) else rest
            if sub is not None:
                problem = self.check(sub, item, "%s[%d]" % (path, i))
                if problem:
                    return problem
        return ""

    def branches(self, schema, value, path):
        for keyword in ("oneOf", "anyOf"):
            if keyword not in schema:
                continue
            reasons, matched = [], []
            for i, branch in enumerate(schema[keyword]):
                problem = self.check(branch, value, path)
                if problem:
                    reasons.append("[%d] %s" % (i, problem))
                else:
                    matched.append(i)
            if not matched:
                return path + ": matches no branch of %s (%s)" % (keyword, "; ".join(reasons))
            if keyword == "oneOf" and len(matched) > 1:
                return path + ": matches branches %d and %d of oneOf" % tuple(matched[:2])
        return ""


SCHEMAS = {}


def schema(name):
    if name not in SCHEMAS:
        with open(os.path.join(REPO, "schemas", name + ".schema.json"), encoding="utf-8") as f:
            SCHEMAS[name] = json.load(f)
    return SCHEMAS[name]


def line_problem(args, line):
    """What is wrong with the program's line as its schema sees it; "" when nothing."""
    for i, c in enumerate(line):
        if ord(c) < 0x20:
            return "byte 0x%02x at offset %d is below 0x20" % (ord(c), i)
    try:
        doc = LineParser(line).document()
    except LayoutError as e:
        return "not the program's JSON: %s" % e
    name = schema_name(args, doc)
    problem = Validator(schema(name)).check(schema(name), doc, "$")
    if problem:
        return "schemas/%s.schema.json: %s" % (name, problem)
    if name == "probe":
        for flag, member in (("--luma", "luma"), ("--audio-onsets", "audio_onsets")):
            if (flag in args) != (member in doc):
                return 'member "%s" is there exactly when %s is given' % (member, flag)
    return ""
