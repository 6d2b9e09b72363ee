#!/usr/bin/env python3
"""Checks that the launcher's groups include only downwards.

engine includes no other group; game only engine; classic and web engine and game, never each
other; the top of cmd/launcher anything. Prints each include that breaks the order and exits 1.
"""
import pathlib
import re
import sys

ALLOWED = {
    "engine": {"engine"},
    "game": {"engine", "game"},
    "classic": {"engine", "game", "classic"},
    "web": {"engine", "game", "web"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"cmd/launcher/([^"]+)"', re.M)


def group_of(rel: str) -> str:
    head = rel.split("/", 1)
    return head[0] if len(head) == 2 and head[0] in ALLOWED else "top"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "cmd/launcher")
    bad = []
    seen = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".inc"):
            continue
        own = group_of(path.relative_to(root).as_posix())
        if own == "top":
            continue
        seen += 1
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            target = group_of(m.group(1))
            if target not in ALLOWED[own]:
                bad.append(f"{path}: {own} includes {target}: cmd/launcher/{m.group(1)}")
    if seen == 0:
        print(f"no grouped sources under {root}")
        return 1
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
