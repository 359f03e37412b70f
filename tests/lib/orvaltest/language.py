"""A desktop user who reads French: a private fr_FR.UTF-8 locale, so pactl, with
the pulseaudio package's translations, answers in French ("Mute: oui").

    env, reason = language.french(self, server)  # reason: why not, or None
    if reason: self.skipTest(reason)
    Following(self, server, **env)

The locale is compiled with localedef (from the `locales` package's sources)
into a folder of the test's own (LOCPATH), so nothing on the machine changes.
"""

import os
import shutil
import subprocess
import tempfile

LOCALE = "fr_FR.UTF-8"


def french(test, server):
    """(variables that make a program speak French, None), or (None, why not). The
    check asks the server itself, so the answer is what the sender would get."""
    if shutil.which("localedef") is None:
        return None, "needs localedef"
    if not os.path.isdir("/usr/share/i18n/locales") or not os.path.exists("/usr/share/i18n/locales/fr_FR"):
        return None, "needs the locales package (fr_FR)"
    folder = tempfile.mkdtemp(prefix="orvt-locale-")
    test.addCleanup(shutil.rmtree, folder, True)
    r = subprocess.run(["localedef", "-i", "fr_FR", "-f", "UTF-8", os.path.join(folder, LOCALE)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if r.returncode not in (0, 1) or not os.path.isdir(os.path.join(folder, LOCALE)):
        return None, f"localedef fr_FR.UTF-8 failed: {r.stderr.strip()}"
    env = {"LOCPATH": folder, "LANG": LOCALE, "LANGUAGE": "", "LC_ALL": ""}
    answer = server.pactl("get-sink-mute", server.sink, env=env).stdout
    if answer.rsplit(":", 1)[-1].strip() not in ("oui", "non"):
        return None, f"pactl has no French translation here (it answered {answer.strip()!r})"
    return env, None
