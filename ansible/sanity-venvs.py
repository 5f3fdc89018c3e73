"""Makes the virtual environments that ansible-test sanity would make for each of its tests,
from Debian's packages (--system-site-packages, no pip), where it looks for them, so that it
runs offline. ansible-test names each by a hash of the test's requirements: this asks its own
code for that name."""
import json
import os
import pathlib
import subprocess
import sys

from ansible_test._internal.commands.sanity import hash_pip_commands
from ansible_test._internal.host_configs import NativePythonConfig
from ansible_test._internal.python_requirements import collect_requirements

version = "%d.%d" % sys.version_info[:2]
python = NativePythonConfig(version=version, path=sys.executable)
# The import test has one environment for modules and one for other plugins, each minimal,
# and the test's own, from which it imports the plugins.
IMPORT = [("import.module", True), ("import.plugin", True), ("import", False)]
wanted = []
for name in sys.argv[1:]:
    wanted += IMPORT if name == "import" else [(name, False)]
for name, minimize in wanted:
    commands = collect_requirements(
        python=python, controller=True, virtualenv=False, command=None, ansible=False,
        cryptography=False, coverage=False, minimize=minimize, sanity=name,
    )
    label = "sanity.%s" % name if commands else "sanity"
    path = pathlib.Path.home() / ".ansible/test/venv" / label / version / hash_pip_commands(commands)
    if (path / "marker.txt").exists():
        continue
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(path)], check=True)
    (path / "meta.install.json").write_text(json.dumps([c.serialize() for c in commands], indent=4))
    (path / "meta.yaml.json").write_text("true")  # Debian's PyYAML has libyaml
    (path / "marker.txt").touch()
