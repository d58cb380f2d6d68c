#!/usr/bin/env python3
"""Writes http3/qpack_static_table.h from the text of RFC 9204 (Appendix A,
the static table).

Usage: tools/gen_qpack_tables.py path/to/rfc9204.md
The output is checked in, formatted with clang-format (run here when it is
on PATH); rerun only if the generator changes.
"""
import pathlib
import re
import sys

from gen_hpack_tables import clang_format, write_static_table


def static_table(text):
    start = text.index("| Index | Name")
    end = text.index('{: title="Static Table"}', start)
    rows = []
    for line in text[start:end].splitlines()[2:]:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3:
            continue
        # Markdown escapes in the table: \* and \'.
        name, value = (re.sub(r"\\(.)", r"\1", c) for c in cells[1:])
        rows.append((int(cells[0]), name, value))
    assert [r[0] for r in rows] == list(range(99)), "expected entries 0..98"
    return [(name, value) for _, name, value in rows]


def main():
    table = static_table(pathlib.Path(sys.argv[1]).read_text())
    write_static_table(
        "http3/qpack_static_table.h",
        "tools/gen_qpack_tables.py from RFC 9204 Appendix A",
        "The QPACK static table; entry i (0..98) is kQpackStaticTable[i].",
        "kQpackStatic",
        table,
        first_index=0,
    )
    clang_format("http3/qpack_static_table.h")


if __name__ == "__main__":
    main()
