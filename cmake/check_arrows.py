#!/usr/bin/env python3
"""Checks every #include of the product code against the arrows declared in cmake/arrows.txt.

usage: check_arrows.py ROOT RULES [STAMP]
Prints one line per stray include ("FILE:LINE: MODULE may not include PATH (MODULE)") and exits
1 when there is any, 2 when the rules do not parse; touches STAMP when all is well.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s*[<"]([^>"]+)[>"]')
SOURCES = {".c", ".cc", ".cpp", ".h", ".hpp", ".ipp", ".m", ".mm"}


def parse_rules(text):
    headers, modules = [], []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        header = re.fullmatch(r"header\s+(\S+)\s*=\s*(\S+)", line)
        module = re.fullmatch(r"module\s+(\S+)\s*:\s*(.*?)\s*->\s*(.*)", line)
        if header:
            headers.append((header.group(1), header.group(2)))
        elif module:
            folders = module.group(2).split()
            if not folders:
                raise ValueError(f"line {number}: module {module.group(1)} names no folder")
            modules.append((module.group(1), folders, set(module.group(3).split())))
        else:
            raise ValueError(f"line {number}: not a rule: {raw.strip()}")
    return headers, modules


def longest(candidates, text, key):
    best = None
    for item in candidates:
        prefix = key(item)
        if text.startswith(prefix) and (best is None or len(prefix) > len(key(best))):
            best = item
    return best


def check(root, rules_text):
    headers, modules = parse_rules(rules_text)
    folder_of = [(folder.rstrip("/") + "/", name, allowed)
                 for name, folders, allowed in modules for folder in folders]
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        relative = path.relative_to(root).as_posix()
        owner = longest(folder_of, relative, lambda item: item[0])
        if owner is None:
            continue
        _, name, allowed = owner
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            if included.startswith("../"):
                problems.append(f"{relative}:{number}: {name} may not include {included} "
                                "(a path out of its folder)")
                continue
            target = longest(headers, included, lambda item: item[0])
            if target is None or target[1] == name or target[1] in allowed:
                continue
            problems.append(f"{relative}:{number}: {name} may not include {included} "
                            f"({target[1]})")
    return problems


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    try:
        problems = check(root, pathlib.Path(argv[2]).read_text(encoding="utf-8"))
    except ValueError as error:
        print(f"{argv[2]}: {error}", file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    if len(argv) == 4:
        pathlib.Path(argv[3]).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
