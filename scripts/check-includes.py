#!/usr/bin/env python3
"""Checks that every file under src/ and tools/ includes only headers of the
rooms its own room may use. Usage: check-includes.py [REPO]

The rules are the "Source layout" table of README.md, read here rather than
copied, so that the documented layout and the checked one cannot differ. A row
whose folder lies under src/ or tools/ is a room; the room is named by the
last part of its folder (`src/updater/fetch` is `fetch`), and the names in
backquotes in its "May use" cell are the rooms it may include from. A file
always may include its own room's headers and system headers (<...>).

Only lines that start with `#include "..."` count (comments and #if blocks
are not understood). Exit status: 0 clean; 1 an include breaks the rules or
a file or header lies in no room (one line each); 2 the table cannot be read
or its rules form a cycle."""

import os
import re
import sys

SCANNED = ("src", "tools")
SOURCE_SUFFIXES = (".h", ".cpp", ".c")
# Quoted includes are looked up beside the including file, then from src/,
# as the build's include directories do.
INCLUDE_ROOTS = ("src",)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
BACKQUOTED = re.compile(r"`([^`]+)`")


class RulesError(Exception):
    pass


def table_rows(readme_text):
    """The cells of every row of the Source layout table, header included."""
    section = re.search(r"^## Source layout\n(.*?)(?=^## |\Z)", readme_text, re.M | re.S)
    if not section:
        raise RulesError('README.md has no "## Source layout" section')
    rows = []
    for line in section.group(1).splitlines():
        if line.startswith("|") and not re.match(r"^\|[-|: ]+\|$", line):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    if not rows:
        raise RulesError("README.md's source layout has no table")
    return rows


def read_rules(readme_text):
    """Returns {room name: (path, set of room names it may use)}."""
    header, *body = table_rows(readme_text)
    if "May use" not in header:
        raise RulesError('README.md\'s source layout table has no "May use" column')
    may_use_column = header.index("May use")
    rooms = {}
    for cells in body:
        path_match = BACKQUOTED.fullmatch(cells[0])
        path = path_match.group(1).rstrip("/") if path_match else ""
        if path.split("/")[0] not in SCANNED:
            continue  # tests, benchmarks, data: not checked
        if len(cells) <= may_use_column:
            raise RulesError(f"the row of {path} has no \"May use\" cell")
        name = path.split("/")[-1]
        if name in rooms:
            raise RulesError(f"two rooms are named {name}: {rooms[name][0]} and {path}")
        rooms[name] = (path, set(BACKQUOTED.findall(cells[may_use_column])))
    for name, (_, uses) in rooms.items():
        unknown = sorted(uses - rooms.keys())
        if unknown:
            raise RulesError(f"room {name} may use {', '.join(unknown)}, which the table does not hold")
    check_no_cycle(rooms)
    return rooms


def check_no_cycle(rooms):
    done, path = set(), []

    def visit(name):
        if name in path:
            cycle = path[path.index(name):] + [name]
            raise RulesError("the rooms' rules form a cycle: " + " -> ".join(cycle))
        if name in done:
            return
        path.append(name)
        for used in sorted(rooms[name][1]):
            visit(used)
        path.pop()
        done.add(name)

    for name in sorted(rooms):
        visit(name)


def room_of(rel_path, rooms):
    """The room whose folder (or file) holds rel_path most closely, or None."""
    best = None
    for name, (path, _) in rooms.items():
        if rel_path == path or rel_path.startswith(path + "/"):
            if best is None or len(path) > len(rooms[best][0]):
                best = name
    return best


def resolve_header(repo, including, header):
    """The header's path relative to repo as the compiler would find it, or None."""
    for base in (os.path.dirname(including),) + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, header))
        if os.path.isfile(os.path.join(repo, candidate)):
            return candidate
    return None


def source_files(repo):
    for top in SCANNED:
        for folder, subfolders, files in os.walk(os.path.join(repo, top)):
            subfolders.sort()
            for file in sorted(files):
                if file.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, file), repo)


def problems_of(repo, rooms):
    """One line per include that breaks the rules and per file or header in no room."""
    for rel in source_files(repo):
        room = room_of(rel, rooms)
        if room is None:
            yield f"{rel}:1: the file is in no room: give its folder a row in README.md's source layout"
            continue
        allowed = rooms[room][1] | {room}
        with open(os.path.join(repo, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE_LINE.match(line)
                if not match:
                    continue
                header = match.group(1)
                target = resolve_header(repo, rel, header)
                if target is None:
                    yield f"{rel}:{number}: header {header} is not found beside the file or under src/"
                    continue
                used = room_of(target, rooms)
                if used is None:
                    yield f"{rel}:{number}: header {header} is in no room"
                elif used not in allowed:
                    yield f"{rel}:{number}: room {room} may not use room {used} ({header})"


def main(argv):
    repo = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    try:
        with open(os.path.join(repo, "README.md"), encoding="utf-8") as f:
            rooms = read_rules(f.read())
    except (OSError, RulesError) as e:
        print(f"check-includes: {e}", file=sys.stderr)
        return 2
    problems = list(problems_of(repo, rooms))
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-includes: {len(problems)} problems with the source layout", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
