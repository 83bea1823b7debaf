#!/usr/bin/env python3
"""Holds the documents to the tree: every tracked path, preset, workflow, target, label, test name,
-R/-L pattern and group of .ci/packages that one of them names must exist, and a pattern must
select a test. The facts come from the tree and the build tree themselves: git's (or, without
.git, the file system's) files, CMakePresets.json, the build's targets, ctest's own list and its
selection of each pattern, the groups of .ci/packages, and, for the tests, labels and targets of
another kind of build (the release build's), their declarations in the CMake files.

  docs.py check <source dir> <build dir> [<document>...]
      names each fault as file:line and fails; by default the documents of the tree.
  docs.py prove <source dir> <build dir>
      breaks each kind of name once in a document of its own, and fails unless the check names
      the fault at its line; a document of good names must pass.
"""

import fnmatch
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

DOCUMENTS = ("README.md", "PACKAGING.md", "HACKING.md", "bench/README.md", "data/pavrin.1.in")
# A word that reads as a path in the tree: a first part, a slash, more parts.
PATH = re.compile(r"(?<![\w/.$@~-])(\.?[A-Za-z0-9_][\w.+-]*/[\w.+/-]*)")
# A file's name, which a test's name never ends in.
FILE_END = re.compile(r"\.(sh|py|cmake|cpp|hpp|c|txt|json|md|in|png|conf|toml|js)$")
TEST_NAME = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9<>*]+)+(\.[\w<>*]+)?$")
SPAN = re.compile(r"`([^`\n]+(?:\n[^`\n]+)?)`")


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Tree:
    """What the documents may name, read from the source and the build tree."""

    def __init__(self, source, build):
        self.build = build
        # A clone's .git, or a worktree's file of that name.
        if os.path.exists(os.path.join(source, ".git")):
            self.files = set(run(["git", "-C", source, "ls-files", "-z"]).split("\0")) - {""}
        else:
            self.files = set()
            for top, dirs, files in os.walk(source):
                rel = os.path.relpath(top, source)
                dirs[:] = [d for d in dirs if not (rel == "." and (d.startswith("build") or d == ".git"))]
                self.files.update(os.path.normpath(os.path.join(rel, f)) for f in files)
        self.dirs = {os.path.dirname(f) for f in self.files}
        for d in list(self.dirs):
            while d:
                d = os.path.dirname(d)
                self.dirs.add(d)
        self.tops = {f.split("/")[0] for f in self.files if "/" in f}

        with open(os.path.join(source, "CMakePresets.json"), encoding="utf-8") as presets_file:
            presets = json.load(presets_file)
        self.presets = {kind: {p["name"] for p in presets.get(kind + "Presets", [])}
                        for kind in ("configure", "build", "test", "workflow")}

        with open(os.path.join(source, ".ci/packages"), encoding="utf-8") as packages:
            self.groups = {m.group(1) for m in re.finditer(r"^([a-z0-9_-]+):", packages.read(), re.M)}

        listed = json.loads(run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1"]))
        self.tests = [t["name"] for t in listed["tests"]]
        self.labels = {label for t in listed["tests"] for p in t.get("properties", [])
                       if p["name"] == "LABELS" for label in p["value"]}
        # Ninja's help names a target before a colon, make's after "... ".
        self.targets = {m.group(1) for line in
                        run(["cmake", "--build", build, "--target", "help"]).splitlines()
                        if (m := re.match(r"(?:\.\.\. )?([^\s:]+)", line))}

        # What another kind of build declares: its tests' names as patterns, their labels and the
        # custom targets.
        self.declared = set()
        for name in sorted(self.files):
            if not (name.endswith(".cmake") or name.endswith("CMakeLists.txt")):
                continue
            with open(os.path.join(source, name), encoding="utf-8") as cmake_file:
                text = cmake_file.read()
            for m in re.finditer(r"pavrin_add_check\(\s*\"?([^\s\")]+)", text):
                self.declared.add(re.sub(r"\$\{[^}]*\}", "*", m.group(1)))
            for m in re.finditer(r"\bLABELS\s+((?:[a-z0-9]+\s*)+)", text):
                self.labels.update(m.group(1).split())
            for m in re.finditer(r"add_custom_target\(\s*([\w.-]+)", text):
                self.targets.add(m.group(1))
        # A pattern with no word of its own, such as a loop's "${name}", names nothing.
        self.declared = {d for d in self.declared if re.match(r"[a-z0-9]+_", d)}
        self.prefixes = {name.split("_")[0] for name in self.tests if "_" in name}

    def selects(self, options):
        """How many tests ctest selects with these -R/-L options."""
        out = run(["ctest", "--test-dir", self.build, "-N", *options])
        m = re.search(r"Total Tests: (\d+)", out)
        return int(m.group(1)) if m else 0

    def has_path(self, path, document):
        path = path.rstrip("/")
        here = os.path.dirname(document)
        for candidate in (path, os.path.normpath(os.path.join(here, path))):
            if candidate in self.files or candidate in self.dirs:
                return True
        return False

    def has_test(self, name):
        """A test, a pattern of tests, a suite's target or a row of a table (its name after the
        table's and a dot)."""
        pattern = re.sub(r"<[^>]*>", "*", name)
        return any(fnmatch.fnmatchcase(t, pattern) for t in self.tests) or \
            any(fnmatch.fnmatchcase(pattern, d) or fnmatch.fnmatchcase(d, pattern) for d in self.declared) or \
            name in self.targets or \
            any(t.endswith("." + name) for t in self.tests)


def lines_of(path, text):
    """The document as (line number, prose, code) triples: code is a line of a code block or an
    example, which is read as commands; a manual page's escapes are undone."""
    out = []
    fenced = False
    example = False
    for number, line in enumerate(text.split("\n"), 1):
        if path.endswith(".1.in"):
            if line.startswith(".EX"):
                example = True
                continue
            if line.startswith(".EE"):
                example = False
                continue
            line = re.sub(r"\\f[BIRP]", "`" if not example else "", line)
            line = line.replace("\\-", "-").replace("\\(aq", "'").replace("\\&", "").replace("\\e", "\\")
            line = re.sub(r"^\.[A-Z]{1,2} ", "", line)
            out.append((number, line, line if example else None))
            continue
        if line.startswith("```"):
            fenced = not fenced
            continue
        code = line if fenced or line.startswith("    ") else None
        out.append((number, line, code))
    return out


def commands_in(code):
    """Each ctest, cmake or packages.sh command in a line of code, as its words."""
    try:
        words = shlex.split(code, comments=True)
    except ValueError:
        return []
    found, current = [], None
    for word in words:
        # A command substituted into another: $(bash tools/packages.sh ...).
        if word.startswith("$("):
            word = word[2:]
        if current and current[0] == "packages.sh":
            word = word.rstrip(")")
        if word in ("&&", "||", ";", "|"):
            current = None
        elif word in ("ctest", "cmake") or word.endswith("tools/packages.sh"):
            current = ["packages.sh" if word.endswith("packages.sh") else word]
            found.append(current)
        elif current is not None:
            current.append(word)
    return found


def option_values(words, names):
    values = []
    for i, word in enumerate(words[:-1]):
        if word in names:
            values.append((word, words[i + 1]))
    return values


def check_command(tree, words, fault):
    tool, args = words[0], words[1:]
    if tool == "packages.sh":
        for group in args:
            if group not in tree.groups:
                fault(f"group {group!r} is not in .ci/packages")
        return
    for _, preset in option_values(args, ("--preset",)):
        if "<" in preset:
            continue
        if tool == "ctest":
            kind = "test"
        elif "--workflow" in args:
            kind = "workflow"
        elif "--build" in args:
            kind = "build"
        else:
            kind = "configure"
        if preset not in tree.presets[kind]:
            fault(f"{kind} preset {preset!r} does not exist")
    if tool == "cmake":
        for _, target in option_values(args, ("--target", "-t")):
            if "<" not in target and target not in tree.targets:
                fault(f"target {target!r} does not exist")
        return
    selection = [(o, v) for o, v in option_values(args, ("-R", "-L", "--tests-regex", "--label-regex"))
                 if "<" not in v]
    if selection and tree.selects([w for pair in selection for w in pair]) == 0:
        fault("ctest " + " ".join(shlex.quote(w) for pair in selection for w in pair) + " selects no test")


# A name of a kind that the prose gives in backquotes beside the word for its kind.
# The word after the name, and the word before it.
KINDS = {
    "workflow": (r"workflows?", r"workflows?"),
    "preset": (r"presets?", r"presets?"),
    "label": (r"labels?", r"label(?:s|led)?"),
    "target": (r"targets?", r"targets?"),
    "group": (r"groups?", r"groups?"),
}


def named_beside(prose, words):
    names = []
    before = re.compile(r"((?:`[^`]+`\s*(?:,|and|or)?\s*)+)\b" + words[0] + r"\b")
    after = re.compile(r"\b" + words[1] + r"((?:\s*(?:,|and|or)?\s*`[^`]+`)+)")
    for pattern in (after, before):
        for m in pattern.finditer(prose):
            names.extend(re.findall(r"`([^`]+)`", m.group(1)))
    return names


def check_named(tree, kind, names, fault):
    """Each name, a preset, workflow, target, label or group, must exist; labels may come several
    to a name, separated by blanks."""
    for named in names:
        for item in named.split() if kind == "label" else [named]:
            if not re.fullmatch(r"[\w-]+", item):
                continue
            if kind == "workflow" and item not in tree.presets["workflow"]:
                fault(f"workflow {item!r} does not exist")
            elif kind == "preset" and not any(item in p for p in tree.presets.values()):
                fault(f"preset {item!r} does not exist")
            elif kind == "label" and item not in tree.labels:
                fault(f"label {item!r} does not exist")
            elif kind == "target" and item not in tree.targets:
                fault(f"target {item!r} does not exist")
            elif kind == "group" and item not in tree.groups:
                fault(f"group {item!r} is not in .ci/packages")


def check_document(tree, path, name):
    with open(path, encoding="utf-8") as document:
        text = document.read()
    faults = []
    # The kind that a table's first column names, from its heading ("| preset | ...").
    column = None
    for number, prose, code in lines_of(name, text):
        def fault(message, number=number):
            faults.append(f"{name}:{number}: {message}")

        cells = prose.split("|")[1:-1] if prose.startswith("|") else []
        if not cells:
            column = None
        elif column is None:
            column = cells[0].strip() if cells[0].strip() in KINDS else ""
        elif column and not set(cells[0].strip()) <= set("-: "):
            check_named(tree, column, SPAN.findall(cells[0]), fault)

        for m in PATH.finditer(prose):
            candidate = re.sub(r":\d+$", "", m.group(1)).rstrip(".,:;")
            first = candidate.split("/")[0]
            if first in tree.tops and not any(c in candidate for c in "<>*$"):
                if not tree.has_path(candidate, name):
                    fault(f"path {candidate!r} is not in the tree")
        spans = [s.replace("\n", " ") for s in SPAN.findall(prose)]
        for piece in ([code] if code is not None else []) + spans:
            for words in commands_in(piece):
                check_command(tree, words, fault)
        if code is not None:
            continue
        for kind, words in KINDS.items():
            check_named(tree, kind, named_beside(prose, words), fault)
        for span in spans:
            if TEST_NAME.match(span) and not FILE_END.search(span) and span.split("_")[0] in tree.prefixes:
                if not tree.has_test(span):
                    fault(f"test {span!r} does not exist")
    return faults


def check(source, build, documents):
    tree = Tree(source, build)
    faults = []
    for name in documents or DOCUMENTS:
        path = name if os.path.isabs(name) else os.path.join(source, name)
        faults.extend(check_document(tree, path, name))
    for line in faults:
        print(line)
    return 1 if faults else 0


# Each kind broken once: the document, and what the check must say of its last line.
BROKEN = [
    ("a path", "README.md", "`tests/package/no_such_check.sh` is gone.", "path 'tests/package/no_such_check.sh'"),
    ("a path in the manual", "pavrin.1.in", ".B \\fBtests/no_such_fixture\\fR", "path 'tests/no_such_fixture'"),
    ("a configure preset", "HACKING.md", "    cmake --preset no-such-preset -B build", "configure preset 'no-such-preset'"),
    ("a test preset", "HACKING.md", "    ctest --preset no-such-preset", "test preset 'no-such-preset'"),
    ("a preset in a table", "HACKING.md", "| preset | builds into |\n| --- | --- |\n| `develop` | `build/` |\n| `no-such-preset` | `build/` |",
     "preset 'no-such-preset'"),
    ("a workflow", "HACKING.md", "The `no-such-flow` workflow tests it.", "workflow 'no-such-flow'"),
    ("a workflow run", "HACKING.md", "    cmake --workflow --preset no-such-flow", "workflow preset 'no-such-flow'"),
    ("a target", "HACKING.md", "    cmake --build build --target no_such_target", "target 'no_such_target'"),
    ("a label", "HACKING.md", "the tests labelled `no-such-label` too", "label 'no-such-label'"),
    ("a test name", "HACKING.md", "`desktop_no_such_check` checks it.", "test 'desktop_no_such_check'"),
    # A GoogleTest table's row is named with its parameter after it: anchored, it matches none.
    ("a -R pattern", "HACKING.md",
     "    ctest --preset full -R '^Launcher/FirstOnThePath.StartsTheFirstBrowserOfTheListThatIsOnThePath/ChromiumBeforeBrave$'",
     "selects no test"),
    # A table's cell escapes its bar, which ctest then reads as a bar.
    ("a -L pattern", "HACKING.md", "| a change | `ctest --preset full -L 'package\\|configure'` |", "selects no test"),
    ("a group run", "HACKING.md", "    apt-get install $(bash tools/packages.sh build no-such-group)", "group 'no-such-group'"),
    ("a group", "HACKING.md", "the group `no-such-group` of `.ci/packages`", "group 'no-such-group'"),
]
# Names that exist, in the same forms: the check passes them.
GOOD = """`tests/package/` and `desktop/main.cpp:1`, the `test` workflow, the `package` label,
`desktop_icon` and `package_lifecycle.<row>`, the group `builders`, the `uninstall` target.

| label | what |
| --- | --- |
| `package`, `slow` | the packages |

    cmake --preset develop -B build && cmake --build build --target po
    ctest --preset full -L 'package|configure'
    ctest --preset full -R 'FirstOnThePath'
    apt-get install $(bash tools/packages.sh build tests)
"""


def prove(source, build):
    tree = Tree(source, build)
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        for what, name, line, expected in BROKEN + [("nothing", "GOOD.md", GOOD, None)]:
            path = os.path.join(scratch, name)
            with open(path, "w", encoding="utf-8") as document:
                document.write("A line of prose.\n" + line + "\n")
            faults = check_document(tree, path, name)
            last = 2 + line.count("\n")
            if expected is None:
                ok = not faults
            else:
                ok = len(faults) == 1 and faults[0].startswith(f"{name}:{last}: ") and expected in faults[0]
            print(f"{'ok' if ok else 'FAIL'}: {what}: {faults or 'no fault named'}")
            failed += not ok
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "check":
        return check(argv[1], argv[2], argv[3:])
    if len(argv) == 3 and argv[0] == "prove":
        return prove(argv[1], argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
