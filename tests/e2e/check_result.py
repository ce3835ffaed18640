#!/usr/bin/env python3
"""Checks tavo's --json output against doc/tavo-result.schema.json.

usage: check_result.py SCHEMA FILE
Every line of FILE must be one JSON object that the schema (draft 2020-12)
accepts. Exit status 0 when all are; 1 with each line's faults; 2 when the
check cannot run (python3-jsonschema missing), saying why."""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("the schema cannot be checked: python3-jsonschema is not installed "
          "(scripts/install-deps.sh test installs it)")
    sys.exit(2)


def main():
    schema_path, file_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    with open(file_path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        print("the output does not end with a line break")
        return 1
    faults = 0
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        try:
            instance = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            print(f"line {number}: not JSON: {e}")
            faults += 1
            continue
        for error in validator.iter_errors(instance):
            path = "/".join(str(p) for p in error.absolute_path)
            print(f"line {number}: at /{path}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
