"""The manual page, the shell completions and the install layout agree with the program.

The option list of the usage text is the reference: a new option, a renamed one or
a changed default shows up here until the manual page and the completions follow.
"""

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


if __name__ == "__main__":
    unittest.main()
