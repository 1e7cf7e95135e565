"""Holds the cluster package to the direction of its imports, as
boundary_check.sh holds lib/ to its side of cli/: what runs on a worker
(the tasks, stridecipher.cluster.task, and how they open files by
identity, .opening) imports of the package only what runs on a worker,
and beyond it only Python's standard library and the compiled module:
nothing of the run, the output directory's checks, the plan, the
progress display or the command. And no module but the command imports
the command.

Each module's imports are read from its source, those within functions
too; a worker's module may not import by a name given as it runs
(importlib, __import__), which no reading of its source can check. Then
a fresh interpreter imports the task module, as a Dask worker does to
reach a task, and must have loaded no more of the package than the
worker's modules and what the face (__init__.py) imports, and no Dask,
pandas or tqdm.

usage: cluster_imports.py SOURCE_DIR PYTHON
(PYTHONPATH from the environment: where the built package is)
"""

import ast
import os
import subprocess
import sys

PACKAGE = "stridecipher.cluster"
# The modules that run on a worker.
WORKER = {"task", "opening", "resume"}
# What importing the package itself loads: its face's own modules.
FACE = {"arguments", "errors"}
# What a worker may import beyond the standard library.
COMPILED = {"stridecipher", "stridecipher._stridecipher"}
# What imports a module by a name given as the program runs.
DYNAMIC = {"importlib", "__import__"}


def imports(path):
    """Each module that the source at path imports, by its full name, with
    the line: a relative import resolved within the package, and a name
    that `from . import` takes as the module it names; and each use of
    __import__, by that name."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and node.id == "__import__":
            yield node.lineno, node.id
        elif isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            if not node.level:
                yield node.lineno, node.module
                continue
            base = PACKAGE.rsplit(".", node.level - 1)[0]
            if node.module:
                yield node.lineno, f"{base}.{node.module}"
            else:
                for alias in node.names:
                    yield node.lineno, f"{base}.{alias.name}"


def refused(module, name):
    """Why the module of the package may not import name, or None."""
    if name == f"{PACKAGE}.__main__" and module != "__main__":
        return "the command"
    if module not in WORKER:
        return None
    if name.split(".")[0] in DYNAMIC:
        return f"{name}, which imports by a name this test cannot read"
    if name == PACKAGE or name.startswith(PACKAGE + "."):
        part = name[len(PACKAGE) + 1:].split(".")[0]
        return None if part in WORKER else \
            f"{name}, which does not run on a worker"
    if name in COMPILED or name.split(".")[0] in sys.stdlib_module_names:
        return None
    return f"{name}, neither the standard library nor the compiled module"


def main(source_dir, python):
    folder = os.path.join(source_dir, "python", *PACKAGE.split("."))
    failures = []
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".py"):
            continue
        module = file[:-3]
        for line, name in imports(os.path.join(folder, file)):
            why = refused(module, name)
            if why is not None:
                failures.append(f"{folder}/{file}:{line}: imports {why}")
    missing = WORKER - {file[:-3] for file in os.listdir(folder)}
    if missing:
        failures.append(f"no worker module {', '.join(sorted(missing))}")
    loaded = subprocess.run(
        [python, "-c", f"import sys, {PACKAGE}.task\n"
                       f"print('\\n'.join(sys.modules))"],
        capture_output=True, text=True)
    if loaded.returncode != 0:
        failures.append(f"{PACKAGE}.task does not import: {loaded.stderr}")
    allowed = COMPILED | {PACKAGE} | {f"{PACKAGE}.{part}"
                                      for part in WORKER | FACE}
    for name in loaded.stdout.split():
        top = name.split(".")[0]
        if (name.startswith(PACKAGE + ".") and name not in allowed) or \
                top in ("dask", "distributed", "pandas", "tqdm"):
            failures.append(f"importing {PACKAGE}.task loads {name}")
    for failure in failures:
        print(f"cluster_imports: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.rsplit("\n\n", 1)[1])
    sys.exit(main(sys.argv[1], sys.argv[2]))
