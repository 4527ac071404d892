"""The include-arrow check bites: a stray include, a toolkit header outside the GTK backend and a
path out of a module's folder each fail it, and the repository as it stands passes."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "cmake" / "check_arrows.py"

RULES = """
header low/ = low
header high/ = high
header gtk/ = toolkit
module low: low ->
module high: high -> low
module ui: ui -> low toolkit
"""


def run(root, rules_file):
    return subprocess.run([sys.executable, str(CHECK), str(root), str(rules_file)],
                          capture_output=True, text=True, check=False)


def tree(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    rules = tmp_path / "arrows.txt"
    rules.write_text(RULES)
    return rules


CLEAN = {
    "low/include/low/a.hpp": "#pragma once\n#include <string>\n",
    "low/a.cpp": '#include "low/a.hpp"\n#include "local.hpp"\n',
    "high/b.cpp": '#include "low/a.hpp"\n#include <high/b.hpp>\n',
    "ui/c.cpp": "#include <gtk/gtk.h>\n#include <low/a.hpp>\n",
}


def test_allowed_includes_pass(tmp_path):
    result = run(tmp_path, tree(tmp_path, CLEAN))
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("name, text, message", [
    ("low/back.cpp", '#include "high/b.hpp"\n', "low/back.cpp:1: low may not include high/b.hpp (high)"),
    ("high/gui.cpp", "#include <string>\n  #  include <gtk/gtk.h>\n",
     "high/gui.cpp:2: high may not include gtk/gtk.h (toolkit)"),
    ("high/out.hpp", '#include "../low/a.cpp"\n', "high/out.hpp:1: high may not include ../low/a.cpp"),
])
def test_a_stray_include_fails_with_its_place(tmp_path, name, text, message):
    result = run(tmp_path, tree(tmp_path, {**CLEAN, name: text}))
    assert result.returncode == 1
    assert message in result.stderr


def test_rules_that_do_not_parse_fail(tmp_path):
    rules = tree(tmp_path, CLEAN)
    rules.write_text("module low low\n")
    assert run(tmp_path, rules).returncode == 2


def test_the_repository_follows_its_arrows():
    result = run(ROOT, ROOT / "cmake" / "arrows.txt")
    assert result.returncode == 0, result.stderr
