#!/usr/bin/env python3
"""Fails when a source file includes across an edge the layers do not allow.

The folders are layers: the core (no Qt) at the bottom, the front ends on top.
Every folder may include only the folders named for it below, and only the
window's folders may include Qt. A change that needs a new edge changes this
table, where a reviewer sees it.

Usage: check_includes.py [ROOT]   (ROOT: the source tree, default: two levels up)
"""
import os
import re
import subprocess
import sys

QT = "Qt"

# folder -> folders it may include from (its own folder always allowed).
ALLOWED = {
    "platform": set(),
    "voxutils/text": set(),
    "voxutils/settings": {"platform", "voxutils/text"},
    "voxutils/version": {"platform", "voxutils/text"},
    # The compression routines are thin entry points of the compress job.
    "voxutils": {"platform", "compress", "voxutils/text", "voxutils/settings", "voxutils/version"},
    "scan": {"platform", "voxutils/text"},
    "compress": {"platform", "scan", "voxutils/text"},
    "estimate": {"platform", "scan", "voxutils/text"},
    "shell": {"platform", "voxutils/text"},
    "probe": {"platform"},
    # What a user reads, the same from both front ends; a core layer, no Qt.
    "report": {"platform", "scan", "compress", "estimate", "voxutils/text"},
    "cli": {"platform", "scan", "compress", "estimate", "report", "shell", "voxutils", "voxutils/text",
            "voxutils/settings", "voxutils/version"},
    "listview": {QT, "voxutils/settings", "voxutils/text"},
    "forms": {QT, "listview", "voxutils", "voxutils/settings", "voxutils/text", "voxutils/version"},
    "shell/qt": {QT, "platform", "scan", "shell", "voxutils/text"},
    "app": {QT, "platform", "scan", "compress", "estimate", "report", "shell", "shell/qt", "listview", "forms",
            "voxutils", "voxutils/text", "voxutils/settings", "voxutils/version"},
}
# Not layers: they may use whatever they measure or test.
FREE = ("tests", "bench")
# Folders with layered subfolders.
SPLIT = ("voxutils", "shell")

LOCAL = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
QT_HEADER = re.compile(r'^(Q[A-Za-z0-9]+|Qt[A-Za-z0-9]*/.*)$')


def folder_of(path):
    parts = path.split("/")
    if len(parts) > 2 and parts[0] in SPLIT and not parts[1].endswith((".h", ".cpp", ".inl")):
        return parts[0] + "/" + parts[1]
    return parts[0]


def cycles(table):
    """Edges of the table that close a cycle, as readable paths."""
    found = []
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt in sorted(table.get(node, ())):
            if nxt == QT:
                continue
            if state.get(nxt) == 1:
                found.append(" -> ".join(trail[trail.index(nxt):] + [nxt]) if nxt in trail else f"{node} -> {nxt}")
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for node in sorted(table):
        if node not in state:
            visit(node, [node])
    return found


def source_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                             check=True, capture_output=True, text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        out = []
        for base, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            out += [os.path.relpath(os.path.join(base, f), root) for f in files]
    return sorted(f for f in out if f.endswith((".h", ".cpp", ".inl")))


def check(root):
    problems = [f"the table itself has a cycle: {c}" for c in cycles(ALLOWED)]
    for rel in source_files(root):
        src = folder_of(rel)
        if src in FREE or "/" not in rel:
            continue
        if src not in ALLOWED:
            problems.append(f"{rel}: folder {src} has no row in the table of layers")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = LOCAL.match(line)
                if m:
                    target = m.group(1)
                    if "/" not in target:
                        continue
                    dst = folder_of(target)
                    if dst != src and dst not in ALLOWED[src]:
                        problems.append(f"{rel}:{number}: {src} may not include {target} ({dst})")
                    continue
                m = SYSTEM.match(line)
                if m and QT_HEADER.match(m.group(1)) and QT not in ALLOWED[src]:
                    problems.append(f"{rel}:{number}: {src} is core and may not include <{m.group(1)}>")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) across a forbidden edge")
        return 1
    print("every include follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
