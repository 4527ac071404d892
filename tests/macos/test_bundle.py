"""The macOS bundle: the build-time Info.plist, and the bundle assembled around a stand-in
executable, read back with plistlib. Expected values come from configuration/app.json."""

import json
import os
import plistlib
import shutil
import stat
import subprocess
import sys

import pytest

SOURCE = os.environ["VORNIX_SOURCE_DIR"]
BUILT_PLIST = os.environ["VORNIX_INFO_PLIST"]
APP_ID = os.environ["VORNIX_APP_ID"]
SCRIPT = os.path.join(SOURCE, "packaging", "macos", "bundle.py")
CONFIG = os.path.join(SOURCE, "configuration", "app.json")

with open(CONFIG, encoding="utf-8") as f:
    APP = json.load(f)


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)


def assemble(out, executable, config=CONFIG, root=SOURCE, settings=("identifier=" + APP_ID,),
             helper=None):
    args = ["assemble", "--config", config, "--root", root, "--executable", executable,
            "--out", out]
    if helper is not None:
        args += ["--helper", helper]
    for s in settings:
        args += ["--set", s]
    return run(*args)


@pytest.fixture
def stand_in(tmp_path):
    exe = tmp_path / "stand-in"
    exe.write_bytes(b"#!/bin/sh\necho stand-in\n")
    return str(exe)


def test_build_time_plist_carries_the_configuration():
    with open(BUILT_PLIST, "rb") as f:
        plist = plistlib.load(f)
    assert plist["CFBundleIdentifier"] == APP_ID
    assert plist["CFBundleName"] == APP["productName"]
    assert plist["CFBundleExecutable"] == APP["package"]["name"]
    assert plist["CFBundleShortVersionString"] == APP["version"]
    assert plist["CFBundleVersion"] == APP["version"]
    assert plist["CFBundlePackageType"] == "APPL"
    assert plist["LSMinimumSystemVersion"] == "11.0"
    assert plist["NSHighResolutionCapable"] is True
    schemes = APP["plugins"]["deep-link"]["desktop"]["schemes"]
    assert sorted(schemes) == ["hub", "zelhub"]
    assert plist["CFBundleURLTypes"] == [
        {"CFBundleURLName": APP_ID, "CFBundleURLSchemes": schemes}
    ]


def tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def test_bundle_layout_around_a_stand_in(tmp_path, stand_in):
    out = tmp_path / "out"
    result = assemble(str(out), stand_in)
    assert result.returncode == 0, result.stderr
    bundle = out / (APP["productName"] + ".app")
    assert result.stdout.strip() == str(bundle)
    exe_name = APP["package"]["name"]
    icns = [i for i in APP["bundle"]["icon"] if i.endswith(".icns")][0]
    files = tree(bundle)
    assert sorted(files) == sorted([
        "Contents/Info.plist",
        "Contents/PkgInfo",
        f"Contents/MacOS/{exe_name}",
        f"Contents/Resources/{os.path.basename(icns)}",
    ])
    executable = files[f"Contents/MacOS/{exe_name}"]
    assert open(executable, "rb").read() == open(stand_in, "rb").read()
    assert os.stat(executable).st_mode & stat.S_IXUSR
    assert open(files[f"Contents/Resources/{os.path.basename(icns)}"], "rb").read() == open(
        os.path.join(SOURCE, icns), "rb").read()
    assert open(files["Contents/PkgInfo"]).read() == "APPL????"
    with open(files["Contents/Info.plist"], "rb") as f:
        inside = plistlib.load(f)
    with open(BUILT_PLIST, "rb") as f:
        assert inside == plistlib.load(f)
    assert inside["CFBundleIconFile"] == os.path.basename(icns)
    # Nothing of the staging folder stays beside the bundle.
    assert os.listdir(out) == [bundle.name]


def test_the_update_helper_goes_beside_the_executable(tmp_path, stand_in):
    helper = tmp_path / "update-helper"
    helper.write_bytes(b"#!/bin/sh\necho helper\n")
    out = tmp_path / "out"
    result = assemble(str(out), stand_in, helper=str(helper))
    assert result.returncode == 0, result.stderr
    macos = out / (APP["productName"] + ".app") / "Contents" / "MacOS"
    assert sorted(os.listdir(macos)) == sorted([APP["package"]["name"], "update-helper"])
    assert (macos / "update-helper").read_bytes() == helper.read_bytes()
    assert os.stat(macos / "update-helper").st_mode & stat.S_IXUSR


def test_assembling_again_replaces_the_bundle(tmp_path, stand_in):
    out = tmp_path / "out"
    assert assemble(str(out), stand_in).returncode == 0
    bundle = out / (APP["productName"] + ".app")
    stale = bundle / "Contents" / "Resources" / "stale.txt"
    stale.write_text("from an earlier build")
    assert assemble(str(out), stand_in).returncode == 0
    assert not stale.exists()


def broken_icns(tmp_path):
    root = tmp_path / "root"
    icns = [i for i in APP["bundle"]["icon"] if i.endswith(".icns")][0]
    target = root / icns
    target.parent.mkdir(parents=True)
    data = bytearray(open(os.path.join(SOURCE, icns), "rb").read())
    data[4:8] = (len(data) + 100).to_bytes(4, "big")  # a length the file does not have
    target.write_bytes(bytes(data))
    return str(root)


def config_with(tmp_path, change):
    config = json.loads(json.dumps(APP))
    change(config)
    path = tmp_path / "app.json"
    path.write_text(json.dumps(config))
    return str(path)


@pytest.mark.parametrize("case", [
    "missing executable", "broken icns", "identifier not given", "bad scheme", "bad version",
    "missing helper", "helper named as the executable"])
def test_bad_input_fails_clearly_and_leaves_no_bundle(tmp_path, stand_in, case):
    out = tmp_path / "out"
    kwargs = {}
    executable = stand_in
    if case == "missing executable":
        executable = str(tmp_path / "nothing")
    elif case == "broken icns":
        kwargs["root"] = broken_icns(tmp_path)
    elif case == "identifier not given":
        kwargs["settings"] = ()
    elif case == "bad scheme":
        kwargs["config"] = config_with(tmp_path, lambda c: c["plugins"]["deep-link"]["desktop"]
                                       .update(schemes=["zel hub"]))
    elif case == "bad version":
        kwargs["config"] = config_with(tmp_path, lambda c: c.update(version="0.1"))
    elif case == "missing helper":
        kwargs["helper"] = str(tmp_path / "no-helper")
    elif case == "helper named as the executable":
        same = tmp_path / "elsewhere" / APP["package"]["name"]
        same.parent.mkdir()
        same.write_bytes(b"#!/bin/sh\n")
        kwargs["helper"] = str(same)
    result = assemble(str(out), executable, **kwargs)
    assert result.returncode == 1
    assert result.stderr.startswith("bundle: ")
    assert "Traceback" not in result.stderr
    assert not out.exists() or os.listdir(out) == []
