#!/usr/bin/env python3
"""Runs clang-tidy over the given files, skipping those whose result is known.

    tidy.py BUILD CACHE FILE...

BUILD is a configured native build tree (its compile database), CACHE the folder that keeps the
results. A file passes at once when a file that preprocesses to the same text, with the same
flags, the same .clang-tidy, the same checks and the same clang-tidy, passed before: the key is a
hash of all of them. Only passes are kept, so a failure is found again and printed every time.
The path-sensitive analyzer (clang-analyzer-*) checks the library and result_variants, where it
can find something; tests, benchmarks and fuzz targets get every other check.
"""

import concurrent.futures
import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

ANALYZED = ("src/", "suite/")


def compile_arguments(entry):
    """The entry's compile command without GCC's precompiled headers, which clang cannot read:
    each file includes what it uses."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    i = 0
    while i < len(args):
        if args[i] == "-Winvalid-pch":
            i += 1
        elif args[i] == "-include" and args[i + 1].endswith("cmake_pch.hxx"):
            i += 2
        else:
            out.append(args[i])
            i += 1
    return out


def preprocess_arguments(args):
    """The compile command made into clang's preprocessor run that writes to standard output."""
    out = ["clang++"]
    i = 1
    while i < len(args):
        arg = args[i]
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if arg in ("-c", "-MD", "-MMD"):
            i += 1
            continue
        out.append(arg)
        i += 1
    return out + ["-E", "-P", "-Wno-unknown-warning-option"]


def main():
    build, cache = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2])
    files = sys.argv[3:]
    root = pathlib.Path.cwd().resolve()
    cache.mkdir(parents=True, exist_ok=True)

    entries = {}
    for entry in json.loads((build / "compile_commands.json").read_text()):
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        entries[path] = dict(entry, arguments=compile_arguments(entry))
        entries[path].pop("command", None)
    # A file that this tree does not build (a fuzz target) is checked with the flags of the
    # library's files.
    library = next(e for p, e in entries.items() if str(p).startswith(str(root / "src")))
    for name in files:
        path = (root / name).resolve()
        if path not in entries:
            args = [str(path) if a == library["file"] else a for a in library["arguments"]]
            entries[path] = dict(library, file=str(path), arguments=args)

    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True,
                             check=True).stdout
    config = (root / ".clang-tidy").read_bytes()

    with tempfile.TemporaryDirectory() as database:
        (pathlib.Path(database) / "compile_commands.json").write_text(
            json.dumps(list(entries.values())))

        def check(name):
            path = (root / name).resolve()
            entry = entries[path]
            checks = [] if name.startswith(ANALYZED) else ["--checks=-clang-analyzer-*"]
            pre = subprocess.run(preprocess_arguments(entry["arguments"]),
                                 cwd=entry["directory"], capture_output=True)
            key = hashlib.sha256()
            for part in (version.encode(), config, " ".join(checks).encode(), name.encode(),
                         # flags without the paths of this clone and tree
                         " ".join(entry["arguments"][1:]).replace(str(build), "BUILD")
                         .replace(str(root), "SOURCE").encode(),
                         pre.stdout if pre.returncode == 0 else os.urandom(16)):
                key.update(hashlib.sha256(part).digest())
            known = cache / key.hexdigest()
            if known.exists():
                return name, 0, ""
            run = subprocess.run(["clang-tidy", "-p", database, "--quiet",
                                  "--warnings-as-errors=*"] + checks + [str(path)],
                                 capture_output=True, text=True)
            output = "".join(line for line in (run.stdout + run.stderr).splitlines(True)
                             if not re.match(r"^\d+ warnings? (and \d+ errors? )?generated\.$",
                                             line))
            if run.returncode == 0 and not output.strip():
                known.touch()
            return name, run.returncode, output

        failed = 0
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            for name, status, output in pool.map(check, files):
                if output:
                    sys.stdout.write(output)
                failed += status != 0
    print(f"clang-tidy: {len(files) - failed} of {len(files)} files pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
