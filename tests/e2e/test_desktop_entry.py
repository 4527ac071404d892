"""The desktop entry and its per-user install: after scripts/install-desktop-entry, the system's
default handler for zelhub: and hub: links is the entry, and opening a link starts its Exec with
the exact link text. Runs in a private XDG home; nothing of the real user is touched."""

import os
import pathlib
import shutil
import stat
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install-desktop-entry"
ENTRY = ROOT / "packaging" / "app.vornix.hub.desktop.desktop"
ENTRY_ID = "app.vornix.hub.desktop.desktop"


@pytest.fixture
def home(tmp_path):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
        "XDG_DATA_DIRS": str(tmp_path / "system"),  # no system-wide handlers to compete with
        "XDG_CONFIG_DIRS": str(tmp_path / "system-config"),
    }
    recorder = tmp_path / "bin" / "recorder"
    recorder.parent.mkdir()
    recorder.write_text('#!/bin/sh\nprintf "%s\\n" "$@" >> "$(dirname "$0")/../args"\n')
    recorder.chmod(recorder.stat().st_mode | stat.S_IXUSR)
    return tmp_path, env, recorder


def run_script(env, *args):
    return subprocess.run([str(SCRIPT), *args], env=env, capture_output=True, text=True, timeout=60)


def test_entry_declares_both_schemes_and_validates():
    text = ENTRY.read_text()
    assert "Name=Larkmoor Hub\n" in text
    assert "Exec=zel-hub-desktop %u\n" in text
    assert "MimeType=x-scheme-handler/zelhub;x-scheme-handler/hub;\n" in text
    if shutil.which("desktop-file-validate"):
        subprocess.run(["desktop-file-validate", str(ENTRY)], check=True)


def test_installed_entry_receives_opened_links(home):
    tmp, env, recorder = home
    done = run_script(env, "--exec", str(recorder))
    assert done.returncode == 0, done.stderr
    installed = (tmp / "data" / "applications" / ENTRY_ID).read_text()
    assert f"Exec={recorder} %u\n" in installed

    for scheme in ("zelhub", "hub"):
        query = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"],
                               env=env, capture_output=True, text=True, check=True)
        assert query.stdout.strip() == ENTRY_ID

    links = ["zelhub://auth/sso?token=abc&returnTo=%2Facme%2Fchat", "hub://open?path=/acme/chat"]
    for link in links:
        subprocess.run(["gio", "open", link], env=env, check=True, timeout=30)
    args = tmp / "args"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (
            not args.exists() or len(args.read_text().splitlines()) < len(links)):
        time.sleep(0.05)
    assert sorted(args.read_text().splitlines()) == sorted(links)

    removed = run_script(env, "--uninstall")
    assert removed.returncode == 0, removed.stderr
    assert not (tmp / "data" / "applications" / ENTRY_ID).exists()


@pytest.mark.parametrize("name", ["with space", "semi;colon", "dollar$sign", "quote\"d"])
def test_exec_paths_that_need_quoting_are_refused(home, name):
    tmp, env, recorder = home
    odd = tmp / "bin" / name
    shutil.copy(recorder, odd)
    done = run_script(env, "--exec", str(odd))
    assert done.returncode != 0
    assert "may hold only" in done.stderr
    assert not (tmp / "data" / "applications" / ENTRY_ID).exists()
