#!/usr/bin/env python3
"""Turns the page's files (ui/) into a C++ source of byte arrays.

Usage: gen_page_files.py OUTPUT.cpp FILE...
Each FILE is served at /ui/<its name>, and index.html at / as well. The
content type follows the file's extension.
"""
import os
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
}


def main():
    out_path, files = sys.argv[1], sys.argv[2:]
    lines = ['#include "control/page_files.hpp"', "", "namespace quelvane {", "namespace {", ""]
    entries = []
    for i, path in enumerate(sorted(files)):
        name = os.path.basename(path)
        ext = os.path.splitext(name)[1]
        if ext not in TYPES:
            sys.exit(f"gen_page_files: no content type for {name}")
        data = open(path, "rb").read()
        lines.append(f"const unsigned char kFile{i}[] = {{")
        for start in range(0, len(data), 20):
            lines.append("  " + ",".join(str(b) for b in data[start:start + 20]) + ",")
        lines.append("  0};")
        body = f"std::string_view(reinterpret_cast<const char*>(kFile{i}), {len(data)})"
        entries.append(f'  {{"/ui/{name}", "{TYPES[ext]}", {body}}},')
        if name == "index.html":
            entries.append(f'  {{"/", "{TYPES[ext]}", {body}}},')
    lines += ["", "const PageFile kFiles[] = {"] + entries + ["};", "", "}  // namespace", ""]
    lines += ["std::span<const PageFile> pageFiles() { return kFiles; }", "", "}  // namespace quelvane", ""]
    text = "\n".join(lines)
    # Written only when changed, so that an unchanged page rebuilds nothing.
    try:
        if open(out_path).read() == text:
            return
    except OSError:
        pass
    with open(out_path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
