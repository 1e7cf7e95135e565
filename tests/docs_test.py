"""Holds the documentation to the program, as cram and trycmd do.

Each ```console block of README.md, ARCHITECTURE.md and doc/*.md is run:
every "$ " line is a command (a line ending in a backslash goes on to the
next), run by bash in a scratch directory of the block's own, with the
built stridecipher first on PATH and python3 the given interpreter; the
lines up to the next "$ " are what it prints, standard output and error
together, byte for byte. A block marked "<!-- not run: reason -->" on the
line before its fence is skipped. Each ```sh block must parse (bash -n).
Every relative link must name a file that exists, every #anchor a heading
of the page it names, and every path in backquotes under one of the
repository's folders must exist.

usage: docs_test.py SOURCE_DIR PROGRAM [PYTHON [PYTHONPATH]]
"""

import os
import re
import subprocess
import sys
import tempfile

FOLDERS = ("lib", "cli", "include", "tests", "bench", "tools", "doc",
           "python", "fuzz", "completions", "cmake", "js", "web")
NOT_RUN = re.compile(r"^<!-- not run: .+ -->$")
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`([^`\n]+)`")
PATH_SPAN = re.compile(r"^(?:%s)/[\w./*<>-]*$" % "|".join(FOLDERS))


def pages(source):
    found = [os.path.join(source, "README.md"),
             os.path.join(source, "ARCHITECTURE.md")]
    doc = os.path.join(source, "doc")
    found += sorted(os.path.join(doc, name) for name in os.listdir(doc)
                    if name.endswith(".md"))
    return found


def blocks(text):
    """(language, first line number, lines, marked not run) of each fence."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        match = re.match(r"^ *```(\S*)\s*$", lines[i])
        if not match:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and not re.match(r"^ *```\s*$", lines[i]):
            body.append(lines[i])
            i += 1
        indent = len(lines[start]) - len(lines[start].lstrip(" "))
        body = [line[indent:] if line[:indent].strip() == "" else line
                for line in body]
        marked = start > 0 and NOT_RUN.match(lines[start - 1].strip())
        yield match.group(1), start + 1, body, bool(marked)
        i += 1


def prose(text):
    """The page without its code blocks, for links and paths."""
    return re.sub(r"(?ms)^ *```.*?^ *```\s*$", "", text)


def slug(heading):
    """The anchor GitHub makes of a heading."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = prose(f.read())
    return {slug(m.group(1)) for m in re.finditer(r"(?m)^#+ (.+)$", text)}


def commands(body):
    """(command, expected output) of each "$ " line of a console block."""
    result = []
    i = 0
    while i < len(body):
        if not body[i].startswith("$ "):
            raise ValueError(f"output before a command: {body[i]!r}")
        command = body[i][2:]
        while command.endswith("\\") and i + 1 < len(body):
            i += 1
            command = command[:-1] + "\n" + body[i]
        i += 1
        output = []
        while i < len(body) and not body[i].startswith("$ "):
            output.append(body[i])
            i += 1
        result.append((command, "".join(line + "\n" for line in output)))
    return result


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.splitlines()[-1])
    source, program = sys.argv[1], os.path.abspath(sys.argv[2])
    python = sys.argv[3] if len(sys.argv) > 3 else ""
    pythonpath = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else ""
    failures = []
    run = skipped = parsed = 0
    with tempfile.TemporaryDirectory() as scratch:
        tools = os.path.join(scratch, "bin")
        os.mkdir(tools)
        os.symlink(program, os.path.join(tools, "stridecipher"))
        if python:
            os.symlink(python, os.path.join(tools, "python3"))
        env = {"PATH": tools + ":/usr/bin:/bin", "LC_ALL": "C.UTF-8",
               "HOME": scratch, "TERM": "dumb"}
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        for page in pages(source):
            name = os.path.relpath(page, source)
            with open(page, encoding="utf-8") as f:
                text = f.read()
            for number, (language, line, body, marked) in enumerate(
                    blocks(text)):
                where = f"{name}:{line}"
                if language == "sh":
                    check = subprocess.run(["bash", "-n"], input="\n".join(body),
                                           text=True, capture_output=True)
                    parsed += 1
                    if check.returncode != 0:
                        failures.append(f"{where}: does not parse: "
                                        f"{check.stderr.strip()}")
                    continue
                if language != "console":
                    continue
                if marked:
                    skipped += 1
                    continue
                needs_python = any("python3" in l for l in body)
                if needs_python and not (python and pythonpath):
                    skipped += 1
                    print(f"{where}: skipped: no built Python package")
                    continue
                workdir = os.path.join(scratch, f"{name}.{number}".replace("/", "_"))
                os.mkdir(workdir)
                try:
                    steps = commands(body)
                except ValueError as e:
                    failures.append(f"{where}: {e}")
                    continue
                for command, expected in steps:
                    run += 1
                    got = subprocess.run(
                        ["bash", "-o", "pipefail", "-c", command], cwd=workdir,
                        env=env, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, timeout=60).stdout.decode(
                            "utf-8", "backslashreplace")
                    if got != expected:
                        failures.append(
                            f"{where}: $ {command}\n--- the page says\n"
                            f"{expected}--- the run printed\n{got}---")
            for target in LINK.findall(prose(text)):
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                full = (os.path.normpath(os.path.join(os.path.dirname(page), path))
                        if path else page)
                if not os.path.exists(full):
                    failures.append(f"{name}: a link to a missing file: {target}")
                elif anchor and full.endswith(".md") and anchor not in anchors(full):
                    failures.append(f"{name}: a link to a missing heading: {target}")
            for span in CODE_SPAN.findall(prose(text)):
                if not PATH_SPAN.match(span) or re.search(r"[*<>]", span):
                    continue
                if not os.path.exists(os.path.join(source, span.rstrip("/"))):
                    failures.append(f"{name}: names a path that does not exist: {span}")
            if "../shared" in text:
                failures.append(f"{name}: points outside the repository (../shared)")
    for failure in failures:
        print(failure)
    print(f"{run} commands of the console examples run, {skipped} blocks not "
          f"run, {parsed} sh blocks parsed; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
