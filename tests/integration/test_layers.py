"""The layers of docs/architecture.md hold in the code.

The "May use" column of the folder table is the rule: every #include "folder/..."
under src/ and tools/ must name the including file's own folder or one its row
allows. Only platform may call the socket functions (checked on the built objects,
so only real calls count, whatever a method happens to be named). Inside a folder no
unit (a .h and its .cpp) includes one that includes it back.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ARCHITECTURE = os.path.join(REPO, "docs", "architecture.md")
ROOTS = ("src", "tools")

# The C library's socket and network-interface calls, fortified forms included.
SOCKET_CALLS = {
    "socket", "socketpair", "bind", "connect", "listen", "accept", "accept4",
    "send", "sendto", "sendmsg", "sendmmsg", "recv", "recvfrom", "recvmsg", "recvmmsg",
    "setsockopt", "getsockopt", "getsockname", "getpeername", "shutdown",
    "getaddrinfo", "getnameinfo", "getifaddrs",
}
FORTIFIED = re.compile(r"^__(\w+?)_chk$")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_table(text):
    """{folder path relative to the repo: [May use entries]} from the Layers table."""
    section = re.search(r"^## Layers and folders\n(.*?)^## ", text, re.M | re.S)
    if not section:
        raise AssertionError("docs/architecture.md has no 'Layers and folders' section")
    rows = [line for line in section.group(1).splitlines() if line.startswith("|")]
    header = [c.strip() for c in rows[0].strip("|").split("|")]
    folder_col, use_col = header.index("Folder"), header.index("May use")
    table = {}
    for row in rows[2:]:
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        folder = cells[folder_col].strip("`").rstrip("/")
        table[folder] = [u.strip() for u in cells[use_col].split(",")]
    return table


def allowed_uses(table):
    """{folder: set of folder names it may include}; "everything above" means every
    src folder listed before it. Entries that name no folder (the C++ library,
    POSIX/Linux, {fmt}) add nothing."""
    names = {folder: os.path.basename(folder) for folder in table}
    allowed, above = {}, []
    for folder, uses in table.items():
        may = set()
        for use in uses:
            if use == "everything above":
                may.update(above)
                continue
            word = use.split()[0]
            if word in names.values():
                may.add(word)
        allowed[folder] = may
        if folder.startswith("src/"):
            above.append(names[folder])
    return allowed


def sources(repo):
    for root in ROOTS:
        for dirpath, _, files in sorted(os.walk(os.path.join(repo, root))):
            for f in sorted(files):
                if f.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(dirpath, f), repo)


def includes(repo, path):
    with open(os.path.join(repo, path), encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def resolve(repo, path, inc):
    """The repo path an #include "inc" in path names, or None when it names nothing here."""
    for base in (os.path.dirname(path),) + ROOTS:
        candidate = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(os.path.join(repo, candidate)):
            return candidate
    return None


def include_violations(repo, allowed):
    """Lines 'file: includes "x" (folder may use a, b)' for every include the table forbids."""
    folders = sorted(allowed, key=len, reverse=True)
    out = []
    for path in sources(repo):
        own = next((f for f in folders if path.startswith(f + "/")), None)
        if own is None:
            out.append(f"{path}: its folder is not in the table of docs/architecture.md")
            continue
        for inc in includes(repo, path):
            target = resolve(repo, path, inc)
            if target is None:
                out.append(f'{path}: includes "{inc}", which is no file of src/ or tools/')
                continue
            if target.startswith(own + "/"):
                continue
            other = next((f for f in folders if target.startswith(f + "/")), None)
            name = os.path.basename(other) if other else None
            if name not in allowed[own]:
                may = ", ".join(sorted(allowed[own])) or "nothing"
                out.append(f'{path}: includes "{inc}" ({own} may use {may})')
    return out


# platform's families, bottom first: each may include only its own and those before it.
PLATFORM_FAMILIES = ["text", "core", "process", "netlink", "net"]


def family_violations(repo):
    """Lines 'file: includes "x"' for every include of a platform family above the file's own."""
    out = []
    for path in sources(repo):
        m = re.match(r"src/platform/(\w+)/", path)
        if not m:
            continue
        own = PLATFORM_FAMILIES.index(m.group(1))
        for inc in includes(repo, path):
            t = re.match(r"platform/(\w+)/", inc)
            if t and PLATFORM_FAMILIES.index(t.group(1)) > own:
                out.append(f'{path}: includes "{inc}"')
    return out


def unit_cycles(repo):
    """Each include cycle between units (x.h with x.cpp) of one folder, as 'a -> b -> a'."""
    edges = {}
    for path in sources(repo):
        unit = os.path.splitext(path)[0]
        for inc in includes(repo, path):
            target = resolve(repo, path, inc)
            if target and os.path.dirname(target) == os.path.dirname(path):
                other = os.path.splitext(target)[0]
                if other != unit:
                    edges.setdefault(unit, set()).add(other)
    cycles, done = [], set()

    def visit(unit, trail):
        if unit in trail:
            cycle = trail[trail.index(unit):] + [unit]
            key = frozenset(cycle)
            if key not in done:
                done.add(key)
                cycles.append(" -> ".join(cycle))
            return
        for nxt in sorted(edges.get(unit, ())):
            visit(nxt, trail + [unit])

    for unit in sorted(edges):
        visit(unit, [])
    return cycles


def object_sources(build):
    """(object file, the repo source it was built from) for the programs' own code."""
    for root in ROOTS:
        base = os.path.join(build, root, "CMakeFiles")
        for dirpath, _, files in os.walk(base):
            for f in files:
                if not f.endswith(".o"):
                    continue
                obj = os.path.join(dirpath, f)
                rel = os.path.relpath(obj, base)
                target_dir, _, inner = rel.partition(".dir" + os.sep)
                if not inner:
                    continue
                source = os.path.join(root, inner[:-len(".o")])
                if os.path.isfile(os.path.join(REPO, source)):
                    yield obj, source


def socket_calls(obj, nm):
    res = subprocess.run([nm, "-u", obj], capture_output=True, text=True, timeout=60)
    if res.returncode != 0:
        raise AssertionError(f"nm {obj}: {res.stderr.strip()}")
    found = set()
    for line in res.stdout.splitlines():
        sym = line.split()[-1].split("@")[0]
        m = FORTIFIED.match(sym)
        name = m.group(1) if m else sym
        if name in SOCKET_CALLS:
            found.add(name)
    return found


class Layers(unittest.TestCase):
    def setUp(self):
        with open(ARCHITECTURE, encoding="utf-8") as f:
            self.table = folder_table(f.read())

    def test_the_table_is_read(self):
        allowed = allowed_uses(self.table)
        # A table that no longer parses would let everything through.
        self.assertIn("src/platform", allowed)
        self.assertIn("src/sender", allowed)
        self.assertEqual(allowed["src/platform"], set())
        self.assertIn("platform", allowed["src/sender"])
        for folder in self.table:
            self.assertTrue(os.path.isdir(os.path.join(REPO, folder)), f"{folder} in the table does not exist")

    def test_includes_follow_the_table(self):
        bad = include_violations(REPO, allowed_uses(self.table))
        self.assertEqual(bad, [], "\n" + "\n".join(bad))

    def test_platform_families_use_only_those_below(self):
        self.assertEqual(sorted(os.listdir(os.path.join(REPO, "src", "platform"))), sorted(PLATFORM_FAMILIES))
        self.assertEqual(family_violations(REPO), [])

    def test_no_include_cycle_within_a_folder(self):
        cycles = unit_cycles(REPO)
        self.assertEqual(cycles, [], "\n" + "\n".join(cycles))

    def test_only_platform_calls_sockets(self):
        build = os.environ.get("ORVALCAST_BUILD_DIR", "")
        nm = shutil.which("nm")
        if not build or not nm:
            self.skipTest("needs ORVALCAST_BUILD_DIR (set by ctest) and nm")
        seen, bad = 0, []
        for obj, source in object_sources(build):
            seen += 1
            if source.startswith("src/platform/"):
                continue
            calls = socket_calls(obj, nm)
            line = f"{source}: calls {', '.join(sorted(calls))}"
            if calls:
                bad.append(line)
        self.assertGreater(seen, 0, f"no objects of src/ or tools/ under {build}")
        self.assertEqual(bad, [], "\n" + "\n".join(bad))

    def test_the_checks_catch_what_they_should(self):
        table = folder_table(
            "## Layers and folders\n\n| Folder | Namespace | Job | May use |\n|---|---|---|---|\n"
            "| `src/platform/` | `platform` | x | the C++ library, POSIX/Linux |\n"
            "| `src/proto/` | `proto` | x | platform (errors) |\n"
            "| `src/usb/` | `usb` | x | platform |\n"
            "| `src/sender/` | `sender` | x | everything above |\n"
            "| `tools/orvalcast-recv/` | — | x | platform, proto |\n\n## Next\n")
        allowed = allowed_uses(table)
        self.assertEqual(allowed["src/platform"], set())
        self.assertEqual(allowed["src/proto"], {"platform"})
        self.assertEqual(allowed["src/sender"], {"platform", "proto", "usb"})
        self.assertEqual(allowed["tools/orvalcast-recv"], {"platform", "proto"})

        files = {
            "src/platform/core/log.h": "",
            "src/proto/dns.h": '#include "platform/core/log.h"\n#include "usb/adb.h"\n',  # a subsystem above
            "src/usb/adb.h": '#include "proto/dns.h"\n',  # a sibling subsystem
            "src/sender/serve.h": '#include "sender/usb_loop.h"\n#include "usb/adb.h"\n',
            "src/sender/usb_loop.h": "",
            "src/sender/usb_loop.cpp": '#include "sender/usb_loop.h"\n#include "sender/serve.h"\n',
            "tools/orvalcast-recv/main.cpp": '#include "on_link.h"\n#include "proto/dns.h"\n#include "sender/serve.h"\n',
            "tools/orvalcast-recv/on_link.h": '#include "missing.h"\n',
        }
        with tempfile.TemporaryDirectory(prefix="orvalcast-layers-") as repo:
            for path, text in files.items():
                os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(repo, path), "w", encoding="utf-8") as f:
                    f.write(text)
            self.assertEqual(include_violations(repo, allowed), [
                'src/proto/dns.h: includes "usb/adb.h" (src/proto may use platform)',
                'src/usb/adb.h: includes "proto/dns.h" (src/usb may use platform)',
                'tools/orvalcast-recv/main.cpp: includes "sender/serve.h" (tools/orvalcast-recv may use platform, proto)',
                'tools/orvalcast-recv/on_link.h: includes "missing.h", which is no file of src/ or tools/',
            ])
            self.assertEqual(unit_cycles(repo), ["src/sender/serve -> src/sender/usb_loop -> src/sender/serve"])

if __name__ == "__main__":
    unittest.main()
