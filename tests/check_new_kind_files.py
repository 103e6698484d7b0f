#!/usr/bin/env python3
"""Holds docs/architecture.md's list of what a new kind touches to the code.

    check_new_kind_files.py SOURCE_DIR TABLE

TABLE is the message table of a kind that stands for a new one (no other
kind's code uses it). Every file outside its provider folder, the tests,
benchmarks and fuzz targets that names TABLE must be in the list (or in a
paragraph of the section that begins "Optionally"), every listed file must
exist, and the count the text gives must be the list's.
"""

import os
import re
import sys

root, table = sys.argv[1], sys.argv[2]
failures = []
doc = open(os.path.join(root, "docs/architecture.md"), encoding="utf-8").read()
section = doc.split("## Adding a sensor kind", 1)[1].split("\n## ", 1)[0]
items = re.findall(r"^\d+\. `([^`]+)`(.*)$", section, re.M)
listed = {path for path, rest in items if "(new)" not in rest}
optional = set()
for paragraph in section.split("\n\n"):
    if paragraph.startswith("Optionally"):
        optional |= set(re.findall(r"`([^`]+)`", paragraph))
claim = re.search(r"touches (\d+) existing files", section)
if not claim:
    failures.append('the section says nowhere how many existing files a new kind "touches N existing files"')
elif int(claim.group(1)) != len(listed):
    failures.append(f"the section says {claim.group(1)} existing files and lists {len(listed)}")
if len(listed) > 8:
    failures.append(f"a new kind touches {len(listed)} existing files, more than 8")
for path in sorted(listed | optional):
    if not os.path.exists(os.path.join(root, path)):
        failures.append("listed but missing: " + path)

skipped = {"tests", "bench", "fuzz", "providers", "node_modules", ".git", "docs"}
# As a word of its own or in a longer name (MessageType_EntitiesList).
word = re.compile(r"(?<![A-Za-z0-9])" + re.escape(table) + r"(?![A-Za-z0-9])")
for folder, subfolders, files in os.walk(root):
    relative = os.path.relpath(folder, root)
    top = relative.split(os.sep)[0]
    if top in skipped or top.startswith("build"):
        subfolders[:] = []
        continue
    for name in files:
        if not name.endswith((".cpp", ".hpp", ".h", ".c", ".ts", ".mjs", ".fbs", ".py", ".cmake", ".txt")):
            continue
        path = os.path.normpath(os.path.join(relative, name))
        try:
            text = open(os.path.join(folder, name), encoding="utf-8").read()
        except UnicodeDecodeError:
            continue
        if word.search(text) and path not in listed and path not in optional:
            failures.append(f"{path} names {table}, but a new kind's list leaves it out")

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
