"""The manual page, the shell completions, the install layout and the architecture
notes agree with the program.

The option list of the usage text is the reference: a new option, a renamed one or
a changed default shows up here until the manual page and the completions follow.
Every file, code name and manual section that docs/architecture.md points to must
be there, so a rename or a move shows up here until the prose follows.
"""

import fnmatch
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from orvaltest import sender_path
from orvaltest.fakes import FakeTools

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGES = [os.path.join(REPO, "doc", p) for p in ("orvalcast-sender.1", "orvalcast-recv.1")]
SENDER_MAN = MAN_PAGES[0]
BASH_COMPLETION = os.path.join(REPO, "completions", "orvalcast-sender.bash")
ZSH_COMPLETION = os.path.join(REPO, "completions", "_orvalcast-sender")
ARCHITECTURE = os.path.join(REPO, "docs", "architecture.md")

HAS_SENDER = os.access(sender_path(), os.X_OK)


def run(argv, timeout=60, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)


def usage_options():
    """{name: (type word or None for a boolean, default text or None)} from -h."""
    res = run([sender_path(), "-h"], timeout=10)
    assert res.returncode == 0, res
    options = {}
    lines = res.stderr.splitlines()
    for head, help_line in zip(lines, lines[1:]):
        m = re.fullmatch(r"  -(\S+)(?: (\w+))?", head)
        if not m:
            continue
        default = re.search(r" \(default (.*)\)$", help_line)
        value = default.group(1) if default else None
        if value and value.startswith('"'):
            value = value[1:-1]
        options[m.group(1)] = (m.group(2), value)
    return options


def man_options(text):
    """{name: (takes a value, default)} from the OPTIONS section of a man page.

    An entry is a .TP paragraph whose tag names the option in bold and, when it
    takes a value, its argument in italics (.BI). The default is the bold word
    after "Default:", or the words that follow it when they are not bold.
    """
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.M | re.S).group(1)
    options = {}
    for entry in section.split(".TP\n")[1:]:
        tag, _, body = entry.partition("\n")
        macro, *args = re.findall(r'"[^"]*"|\S+', tag)
        names = [a.replace("\\-", "-").lstrip("-") for a in args if a.startswith("\\-")]
        default = None
        m = re.search(r"Default:\n\.BR? (\S+)", body) or re.search(r"Default: ([^.\n]+)", body)
        if m:
            default = m.group(1)
        for name in names:
            options[name] = (macro == ".BI", default)
    return options


@unittest.skipUnless(HAS_SENDER, "ORVALCAST_SENDER is not the built program")
class ManPage(unittest.TestCase):
    def setUp(self):
        with open(SENDER_MAN) as f:
            self.man = man_options(f.read())
        self.usage = usage_options()

    def test_names_the_options_of_the_usage_text(self):
        documented = set(self.man) - {"h", "help", "version"}  # requests, no options of the list
        self.assertEqual(documented, set(self.usage))
        for name, (type_word, _) in self.usage.items():
            with self.subTest(option=name):
                self.assertEqual(self.man[name][0], type_word is not None,
                                 "a value in the man page exactly when the usage text shows a type")

    def test_states_the_defaults_of_the_usage_text(self):
        for name, (_, default) in self.usage.items():
            with self.subTest(option=name):
                documented = self.man[name][1]
                if name == "name":
                    # The one default that depends on the machine.
                    self.assertTrue(documented.startswith("the host name"), documented)
                    self.assertEqual(default, os.uname().nodename or "Desktop")
                else:
                    self.assertEqual(documented, default)

    @unittest.skipUnless(shutil.which("mandoc"), "mandoc is not installed")
    def test_pages_are_lint_clean(self):
        for page in MAN_PAGES:
            with self.subTest(page=os.path.basename(page)):
                res = run(["mandoc", "-Tlint", page], timeout=30)
                self.assertEqual((res.returncode, res.stdout + res.stderr), (0, ""))


@unittest.skipUnless(HAS_SENDER, "ORVALCAST_SENDER is not the built program")
class Completions(unittest.TestCase):
    def test_scripts_parse(self):
        self.assertEqual(run(["bash", "-n", BASH_COMPLETION]).returncode, 0)
        if shutil.which("zsh"):
            res = run(["zsh", "-n", ZSH_COMPLETION])
            self.assertEqual((res.returncode, res.stderr), (0, ""))

    def test_zsh_offers_the_options_of_the_usage_text(self):
        with open(ZSH_COMPLETION) as f:
            specs = set(re.findall(r"^\s*'-([a-z][a-z-]*)[=\[]", f.read(), re.M))
        self.assertEqual(specs, set(usage_options()))

    def complete(self, words, env):
        """COMPREPLY of the bash completion for the command line words (the last one
        is the word being completed), with the built program as the command."""
        script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _orvalcast_sender; ' \
                 'printf "%s\\n" "${COMPREPLY[@]}"'
        res = run(["bash", "--norc", "--noprofile", "-c", script, "bash", BASH_COMPLETION, sender_path(), *words],
                  timeout=30, env=env)
        self.assertEqual(res.returncode, 0, res.stderr)
        return [line for line in res.stdout.split("\n") if line]

    def test_bash_completes_options_and_values(self):
        tools = FakeTools(self)
        monitors = ["alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", "alsa_output.usb-DAC.monitor"]
        tools.pactl(sources=[monitors[0], "alsa_input.mic", monitors[1]])
        env = tools.env(PATH=f"{tools.dir}:/usr/bin:/bin")
        options = sorted("-" + name for name in usage_options())
        cases = [
            (["-"], options),
            (["--usb"], ["--usb", "--usb-port"]),
            (["-f"], ["-follow-os-volume", "-frames"]),
            (["-usb", ""], ["auto", "on", "off"]),
            (["-usb", "o"], ["on", "off"]),
            (["-usb", "=", ""], ["auto", "on", "off"]),  # readline splits at "="
            (["-usb", "=", "of"], ["off"]),
            (["-usb=a"], ["-usb=auto"]),  # "=" not a word break
            (["-follow-os-volume", "=", "f"], ["false"]),
            (["-device", ""], monitors),
            (["-device", "alsa_output.u"], monitors[1:]),
            (["--device=alsa_output.p"], ["--device=" + monitors[0]]),
            (["-port", ""], []),  # values without a fixed set: nothing, not file names
            (["-list", "-follow-os-volume", "-po"], ["-port"]),  # booleans take no next word
            (["-port", "-1", "-fr"], ["-frames"]),  # "-1" is the value of -port
            (["-name", "x", "extra", "-"], []),  # options end at the first other word
            (["--", "-"], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(sorted(self.complete(words, env)), sorted(expected))

    def test_bash_completes_no_device_when_listing_fails(self):
        tools = FakeTools(self)
        tools.pactl()
        tools.answer("pactl", "list-short-sources", err="Connection failure: Connection refused", status=1)
        env = tools.env(PATH=f"{tools.dir}:/usr/bin:/bin")
        self.assertEqual(self.complete(["-device", ""], env), [])


@unittest.skipUnless(HAS_SENDER and os.environ.get("ORVALCAST_BUILD_DIR") and shutil.which("cmake"),
                     "needs the build tree and cmake")
class Install(unittest.TestCase):
    """cmake --install into a fresh prefix puts every file where its users look."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="orvt-install-")
        res = run(["cmake", "--install", os.environ["ORVALCAST_BUILD_DIR"], "--prefix", cls.prefix], timeout=120)
        if res.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError(f"cmake --install failed: {res.stdout}{res.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_files_land_in_the_standard_places(self):
        for rel in ("bin/orvalcast-sender", "bin/orvalcast-recv", "share/man/man1/orvalcast-sender.1.gz",
                    "share/man/man1/orvalcast-recv.1.gz", "share/bash-completion/completions/orvalcast-sender",
                    "share/zsh/vendor-completions/_orvalcast-sender", "lib/systemd/user/orvalcast-sender.service",
                    "share/doc/orvalcast-sender/copyright", "share/doc/orvalcast-sender/changelog.Debian.gz"):
            with self.subTest(file=rel):
                self.assertTrue(os.path.isfile(self.path(rel)))
        res = run([self.path("bin/orvalcast-sender"), "-h"], timeout=10)
        self.assertEqual(res.returncode, 0)
        self.assertIn("-usb-port int", res.stderr)

    def test_man_pages_are_the_sources_gzipped_without_a_time_stamp(self):
        for page in MAN_PAGES:
            with self.subTest(page=os.path.basename(page)):
                with open(self.path(f"share/man/man1/{os.path.basename(page)}.gz"), "rb") as f:
                    packed = f.read()
                with open(page, "rb") as f:
                    self.assertEqual(gzip.decompress(packed), f.read())
                self.assertEqual(packed[4:8], b"\0\0\0\0", "gzip header time")

    def test_user_unit_starts_the_installed_program(self):
        unit = self.path("lib/systemd/user/orvalcast-sender.service")
        with open(unit) as f:
            exec_start = re.findall(r"^ExecStart=(.*)$", f.read(), re.M)
        self.assertEqual(exec_start, [self.path("bin/orvalcast-sender")])

    def test_user_unit_keeps_restarting_while_the_sound_server_comes_up(self):
        # The default start limit (5 starts in 10 s) would give up for the session.
        with open(self.path("lib/systemd/user/orvalcast-sender.service")) as f:
            text = f.read()
        unit = text.split("[Service]")[0]
        self.assertRegex(unit, r"(?m)^StartLimitIntervalSec=0$")
        self.assertRegex(text, r"(?m)^Restart=on-failure$")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_user_unit_verifies_clean(self):
        runtime = tempfile.mkdtemp(prefix="orvt-xdg-")
        self.addCleanup(shutil.rmtree, runtime, True)
        # Documentation=man:orvalcast-sender(1) is looked up too, in the installed pages.
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=self.path("share/man"))
        res = run(["systemd-analyze", "--user", "verify", self.path("lib/systemd/user/orvalcast-sender.service")],
                  timeout=60, env=env)
        self.assertEqual((res.returncode, res.stdout + res.stderr), (0, ""))


# Where the names of the architecture notes are looked for: every C++ source of the
# tree (the notes name a few test helpers too), with comments and string literals
# taken out, so a stale comment keeps no name alive.
CODE_ROOTS = ("src", "tools", "tests", "bench", "fuzz")
# Named by the notes but none of ours: GoogleTest's own (what our names must not
# hide), the shell command that an ignored SIGHUP is compared with, and a package
# group of scripts/install-deps.sh.
FOREIGN_NAMES = {"Test::Run", "TestBody", "nohup", "test"}
SKIP_DIRS = {".git", "__pycache__"}
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".py", ".sh")
CPP_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|\bR"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                       re.S)
# A type's definition, not a declaration or a template parameter: the name, then at
# most `final` and a base clause before the brace.
TYPE_HEAD = re.compile(r"\b(?:enum\s+class|enum\s+struct|class|struct|union|enum)\s+(?:\[\[\w+\]\]\s*)?(\w+)"
                       r"\s*(?:final\s*)?(?::[^;{}()]*)?\{")
NAMESPACE_HEAD = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")
# `Name`, `ns::Name`, `Class::Method()`, `Name(args)`, `Type<T>`, `obj.Method(args)`, `BM_…`
NAME_SHAPE = re.compile(r"(?:[a-z]\w*\.)?(\w+(?:::\w+)*)(…?)(?:<[A-Z]\w*>)?(?:\([^()]*\))?")
FILE_SHAPE = re.compile(r"[\w.*{},+-]*\.(?:h|cpp|c|py|sh|md|txt|cmake|bash|1)|[\w*.-]+(?:/[\w*.{},<>-]*)+")


def strip_cpp(text):
    """(the code, the string literals) of a C++ source: comments go, and a literal
    leaves an empty one in its place."""
    literals = []

    def blank(m):
        if m.group(0).startswith("/"):
            return " "
        literals.append(m.group(0))
        return '""'
    return CPP_NOISE.sub(blank, text), "\n".join(literals)


def code_texts(repo):
    """{relative path: the C++ source}."""
    texts = {}
    for root in CODE_ROOTS:
        for dirpath, dirs, files in os.walk(os.path.join(repo, root)):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for f in files:
                if f.endswith((".h", ".cpp", ".c")):
                    path = os.path.join(dirpath, f)
                    with open(path, encoding="utf-8") as src:
                        texts[os.path.relpath(path, repo)] = src.read()
    return texts


def braced(text, start):
    """The text from the brace at start to its match."""
    depth = 0
    for i in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return text[start:i + 1]
    return text[start:]


class CodeIndex:
    """The words of the code, and the scopes a qualified name is checked against:
    a namespace's files and a type's bodies. A string literal counts only as a
    whole and only for a plain lower-case word: the programs the code runs."""

    def __init__(self, texts):
        stripped = [strip_cpp(t) for t in texts.values()]
        self.all = "\n".join(code for code, _ in stripped)
        self.words = set(re.findall(r"\w+", self.all))
        self.literals = set(re.findall(r'"(\w+)"', "\n".join(lit for _, lit in stripped)))
        self.scopes = {}
        for text, _ in stripped:
            for m in NAMESPACE_HEAD.finditer(text):
                for part in m.group(1).split("::"):
                    self.scopes.setdefault(part, []).append(text)
            for m in TYPE_HEAD.finditer(text):
                self.scopes.setdefault(m.group(1), []).append(braced(text, m.end() - 1))

    def has(self, name, prefix=False):
        """Whether a plain or qualified name is in the code. A qualifier must be a
        namespace or type of ours, and each next part must be spelled out after it
        (`A::B` in the code) or appear in its scope."""
        parts = name.split("::")
        last = parts[-1]
        if re.fullmatch(r"[a-z]+", name) and name in self.literals:
            return True
        if prefix:
            if not any(w.startswith(last) for w in self.words):
                return False
        elif last not in self.words:
            return False
        for outer, inner in zip(parts, parts[1:]):
            if re.search(rf"\b{outer}\s*::\s*~?{inner}\b", self.all):
                continue
            if not any(re.search(rf"\b{inner}\b", scope) for scope in self.scopes.get(outer, [])):
                return False
        return True


def doc_blocks(text):
    """The blocks of a Markdown text that a bare file name is read in: each table
    row and each list item on its own, else each paragraph."""
    blocks, current = [], []
    for line in text.splitlines():
        starts_item = line.startswith("|") or re.match(r"\s*(?:[-*]|\d+\.) ", line)
        if not line.strip() or starts_item:
            if current:
                blocks.append("\n".join(current))
            current = []
        if line.strip():
            current.append(line)
        if line.startswith("|"):
            blocks.append(line)
            current = []
    if current:
        blocks.append("\n".join(current))
    return blocks


def classify(item):
    """("file", path), ("name", (name, is a prefix)) or (None, why not checked)
    for one backticked text of the notes, by its shape."""
    if item.startswith("/"):
        return None, "a system path"
    if FILE_SHAPE.fullmatch(item):
        return "file", item
    if item.startswith("-"):
        return None, "an option"
    m = NAME_SHAPE.fullmatch(item)
    if not m:
        return None, "a command, an expression or a pattern"
    name, ellipsis = m.group(1), m.group(2)
    if name.startswith("std::"):
        return None, "the standard library"
    if len(name) < 2 and not ellipsis:
        return None, "an affix"
    if re.fullmatch(r"[A-Z0-9_]+", name) and not ellipsis:
        return None, "a system constant, variable or macro"
    return "name", (name, bool(ellipsis))


def source_tree(repo):
    """Every file and folder of the tree, relative to it, but a build tree."""
    found = set()
    for dirpath, dirs, files in os.walk(repo):
        dirs[:] = [d for d in dirs
                   if d not in SKIP_DIRS and not os.path.isfile(os.path.join(dirpath, d, "CMakeCache.txt"))]
        rel = os.path.relpath(dirpath, repo)
        for entry in dirs + files:
            found.add(os.path.normpath(os.path.join(rel, entry)))
    return found


def expand(path):
    """`options.{h,cpp}` → both files."""
    m = re.search(r"\{([^}]*)\}", path)
    if not m:
        return [path]
    return [p for alt in m.group(1).split(",") for p in expand(path[:m.start()] + alt + path[m.end():])]


def file_exists(tree, path, folders):
    """Whether a path the notes give is there: relative to the tree or to src/, a
    bare name also in one of the folders its block names or anywhere, a program
    also as the source it is built from, a glob when something matches it."""
    path = path.rstrip("/")
    bases = ["", "src"] + (sorted(folders) if "/" not in path else [])
    candidates = [os.path.normpath(os.path.join(b, path)) for b in bases]
    for c in candidates:
        if c in tree or any(c + suffix in tree for suffix in SOURCE_SUFFIXES):
            return True
        if "*" in c and any(fnmatch.fnmatch(t, c) for t in tree):
            return True
    if "/" not in path:
        return any(fnmatch.fnmatch(os.path.basename(t), path) for t in tree)
    return False


def block_folders(tree, block):
    """The folders a block names, that a bare file name beside them is read in."""
    folders = set()
    for item in re.findall(r"`([^`]+)`", block):
        kind, path = classify(item)
        if kind != "file" or "/" not in path:
            continue
        for p in expand(path.rstrip("/")):
            for base in ("", "src"):
                full = os.path.normpath(os.path.join(base, p))
                if full in tree:
                    folders.add(full if os.path.isdir(os.path.join(REPO, full)) else os.path.dirname(full))
    return folders


def missing_files(tree, block):
    missing = []
    folders = block_folders(tree, block)
    for item in re.findall(r"`([^`]+)`", block):
        kind, path = classify(item)
        if kind == "file" and not all(file_exists(tree, p, folders) for p in expand(path)):
            missing.append(item)
    return missing


def man_sections(repo):
    sections = set()
    for page in glob.glob(os.path.join(repo, "doc", "*.1")):
        with open(page) as f:
            sections.update(m.strip().strip('"') for m in re.findall(r"^\.S[HS] (.*)$", f.read(), re.M))
    return sections


def named_sections(text):
    """The manual sections a text names: the upper-case entries of the parentheses
    after "man page", as in "the man page (EXIT STATUS)"."""
    names = []
    for group in re.findall(r"man page\b[^.()]*\(([^)]*)\)", text):
        names += [e.strip() for e in group.split(",") if re.fullmatch(r"[A-Z][A-Z' ]*[A-Z]", e.strip())]
    return names


def where_rows(text):
    """The rows of the "Where do I change X" table, as lists of cells."""
    section = re.search(r"^## Where do I change X\n(.*?)(?=^## |\Z)", text, re.M | re.S).group(1)
    rows = [line for line in section.splitlines() if line.startswith("|")]
    return [[c.strip() for c in row.strip().strip("|").split("|")] for row in rows[2:]]


class ArchitectureNotes(unittest.TestCase):
    """docs/architecture.md points to files, code and manual sections that are there."""

    @classmethod
    def setUpClass(cls):
        with open(ARCHITECTURE, encoding="utf-8") as f:
            cls.text = f.read()
        cls.tree = source_tree(REPO)
        cls.code = CodeIndex(code_texts(REPO))

    def test_names_files_that_exist(self):
        missing = [(item, block.strip()[:60])
                   for block in doc_blocks(self.text) for item in missing_files(self.tree, block)]
        self.assertEqual(missing, [], "files the notes name that are not in the tree (name, where)")

    def test_names_code_that_exists(self):
        missing = []
        for item in dict.fromkeys(re.findall(r"`([^`]+)`", self.text)):
            kind, what = classify(item)
            if kind == "name" and item not in FOREIGN_NAMES and not self.code.has(*what):
                missing.append(item)
        self.assertEqual(missing, [], "code names the notes give that no source of src/, tools/, tests/, "
                                      "bench/ or fuzz/ declares (comments and strings do not count)")

    def test_names_manual_sections_that_exist(self):
        named = named_sections(self.text)
        self.assertTrue(named, "no manual section named: the pattern no longer reads the notes")
        missing = sorted(set(named) - man_sections(REPO))
        self.assertEqual(missing, [], f"manual sections the notes name; the pages have {sorted(man_sections(REPO))}")

    def test_every_where_row_names_files_that_exist(self):
        rows = where_rows(self.text)
        self.assertGreater(len(rows), 5, "the table was not found")
        problems = []
        for cells in rows:
            row = "| " + " | ".join(cells) + " |"
            files = [i for i in re.findall(r"`([^`]+)`", row) if classify(i)[0] == "file"]
            if not files:
                problems.append((cells[0], "names no file"))
            problems += [(cells[0], f"{item} is not there") for item in missing_files(self.tree, row)]
        self.assertEqual(problems, [], "rows of \"Where do I change X\" (to change, problem)")

    def test_the_shapes_are_told_apart(self):
        # What the checks above rest on: each kind of backticked text is read as
        # the thing it is, so a code name is never skipped as a command and a log
        # text or an option never counted as a missing name.
        cases = [
            ("platform::WaitAny(ctx, fds, timeout)", "name", ("platform::WaitAny", False)),
            ("Child::OutputFd()", "name", ("Child::OutputFd", False)),
            ("err.Is(kind)", "name", ("Is", False)),
            ("platform::Result<T>", "name", ("platform::Result", False)),
            ("BM_…", "name", ("BM_", True)),
            ("retryAt_", "name", ("retryAt_", False)),
            ("src/sender/options.{h,cpp}", "file", "src/sender/options.{h,cpp}"),
            ("fatal_report.h", "file", "fatal_report.h"),
            ("test_*.py", "file", "test_*.py"),
            ("bench/", "file", "bench/"),
            ("-tcp-addr", None, None),
            ("adb track-devices", None, None),
            ("avahi-publish", None, None),
            ("LC_ALL=C", None, None),
            ("TCP_NOTSENT_LOWAT", None, None),
            ("std::unique_ptr", None, None),
            ("orvalcast_<folder>", None, None),
            ("const Context&", None, None),
            ("/dev/null", None, None),
            ("k", None, None),
            ("_", None, None),
        ]
        for item, kind, what in cases:
            with self.subTest(item=item):
                got_kind, got = classify(item)
                self.assertEqual(got_kind, kind, got)
                if kind:
                    self.assertEqual(got, what)

    def test_the_checks_catch_drift(self):
        code = CodeIndex({
            "a.h": "namespace platform {\nclass [[nodiscard]] Child {\n public:\n  void Kill();\n};\n"
                   "// Child::Start was the old name\nint Run(); }\n",
            "b.cpp": 'void Other() { Log("Child::Start"); Log(R"(say "Tell")"); Start("parec", "parse error"); }\n',
        })
        for name, there in [("platform::Child", True), ("Child::Kill", True), ("platform::Run", True),
                            ("Child::Start", False),  # only in a comment and a string
                            ("Tell", False),  # only in a raw string
                            ("parec", True),  # a program the code runs
                            ("parse", False),  # a word of a message
                            ("Child::Run", False),  # not a member of Child
                            ("platform::Other", False), ("Gone", False)]:
            with self.subTest(name=name):
                self.assertEqual(code.has(name), there)
        self.assertEqual(missing_files(self.tree, "`src/proto/` (`packet.h`, `nothere.h`, `proto/gone.cpp`)"),
                         ["nothere.h", "proto/gone.cpp"])
        self.assertEqual(named_sections("the man page (`doc/x.1`, LOG LINES) and the man page (EXIT STATUS)"),
                         ["LOG LINES", "EXIT STATUS"])


if __name__ == "__main__":
    unittest.main()
