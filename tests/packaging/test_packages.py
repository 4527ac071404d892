"""The packages scripts/package builds from the release preset: what the .deb holds and declares,
and that lintian, appstreamcli and desktop-file-validate accept it; what the user tarball holds.

Environment (set by CTest): VORNIX_PACKAGES, the folder of the built packages;
VORNIX_PACKAGE_VERSION, the version they carry."""

from __future__ import annotations

import configparser
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PACKAGES = Path(os.environ.get("VORNIX_PACKAGES", "build/release/packages"))
VERSION = os.environ.get("VORNIX_PACKAGE_VERSION", "0.1.7")
APP_ID = "app.vornix.hub.desktop"
ICON_SIZES = ("32x32", "48x48", "64x64", "128x128", "256x256")


def only(pattern: str) -> Path:
    found = sorted(PACKAGES.glob(pattern))
    if not found:
        pytest.fail(f"no {pattern} in {PACKAGES}: scripts/package did not build it")
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def deb() -> Path:
    return only(f"zel-hub-desktop_{VERSION}_*.deb")


@pytest.fixture(scope="module")
def deb_tree(deb, tmp_path_factory) -> Path:
    tree = tmp_path_factory.mktemp("deb")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
    return tree


@pytest.fixture(scope="module")
def tarball() -> Path:
    return only(f"zel-hub-desktop_{VERSION}_linux-*.tar.gz")


def field(deb: Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def run_version(executable: Path) -> str:
    done = subprocess.run([str(executable), "--version"], capture_output=True, text=True,
                          timeout=60, env={"PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr
    return done.stdout


def marker(kind: str, target: str) -> bytes:
    """The package marker scripts/package writes: kind, version and the package's target key."""
    return (b"__VORNIX_BUNDLE_TYPE__=" + kind.encode().ljust(16, b"\0")
            + VERSION.encode().ljust(64, b"\0") + b"__VORNIX_TARGET__="
            + target.encode().ljust(32, b"\0"))


MACHINE = os.uname().machine


def test_deb_control_fields(deb):
    assert field(deb, "Package") == "zel-hub-desktop"
    assert field(deb, "Version") == VERSION
    depends = [d.strip().split(" ")[0] for d in field(deb, "Depends").split(",")]
    # From the executables (dpkg-shlibdeps) and what is loaded at run time.
    for needed in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1",
                   "libcurl4", "bubblewrap", "xdg-dbus-proxy", "pkexec"):
        assert needed in depends, (needed, depends)
    # Spell checking falls back to American English: its dictionary comes with the app.
    assert field(deb, "Recommends") == "hunspell-en-us"


def test_deb_files(deb, deb_tree):
    app = deb_tree / "opt/vornix-hub"
    assert sorted(p.name for p in app.iterdir()) == ["zel-hub-desktop", "zel-hub-update-helper"]
    assert os.readlink(deb_tree / "usr/bin/zel-hub-desktop") == "/opt/vornix-hub/zel-hub-desktop"
    share = deb_tree / "usr/share"
    for size in ICON_SIZES:
        icon = share / f"icons/hicolor/{size}/apps/{APP_ID}.png"
        identify = subprocess.run(["identify", "-format", "%wx%h", str(icon)], check=True,
                                  capture_output=True, text=True).stdout
        assert identify == size
    assert (share / "doc/zel-hub-desktop/copyright").is_file()
    assert (share / "man/man1/zel-hub-desktop.1.gz").is_file()
    # The polkit actions of the source tree, no more and no fewer.
    shipped = {p.name for p in (share / "polkit-1/actions").glob("*")}
    assert shipped == {p.name for p in (REPO / "packaging").glob("*.policy")}
    # The executable knows which kind of package it came in, and its version.
    assert run_version(app / "zel-hub-desktop") == f"Larkmoor Hub {VERSION} (deb)\n"
    # ... and the target it was built for, which an update of it must carry too.
    assert (app / "zel-hub-desktop").read_bytes().count(marker("deb", f"linux-{MACHINE}-deb")) == 1
    # Every file is root's; nothing but a link is writable by others.
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    for line in listing:
        mode, owner = line.split()[:2]
        assert owner == "root/root", line
        assert mode[8] != "w" or mode[0] == "l", line


def test_desktop_entry_and_metainfo_validate(deb_tree):
    share = deb_tree / "usr/share"
    entry_file = share / f"applications/{APP_ID}.desktop"
    subprocess.run(["desktop-file-validate", str(entry_file)], check=True)
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(entry_file)
    desktop = entry["Desktop Entry"]
    assert desktop["Exec"] == "zel-hub-desktop %u"
    assert desktop["Icon"] == APP_ID
    assert desktop["StartupWMClass"] == APP_ID
    assert desktop["MimeType"] == "x-scheme-handler/zelhub;x-scheme-handler/hub;"

    metainfo = share / f"metainfo/{APP_ID}.metainfo.xml"
    done = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f'<release version="{VERSION}"' in metainfo.read_text()


def test_lintian_reports_no_error_or_warning(deb):
    # Overrides (with their reasons) ship in the package; lintian applies them itself.
    done = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level",
                           ">=warning", str(deb)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_tarball_is_the_application_folder_with_its_installer(tarball, tmp_path):
    with tarfile.open(tarball) as tar:
        names = set(tar.getnames())
        members = tar.getmembers()
        tar.extractall(tmp_path)
    assert {"./zel-hub-desktop", "./zel-hub-update-helper", "./install.sh",
            f"./share/applications/{APP_ID}.desktop"} <= names
    # The entries are the folder's contents, as an update package of this kind must be.
    assert all(name == "." or name.startswith("./") for name in names), names
    assert all(m.uid == 0 and m.gid == 0 for m in members)
    assert run_version(tmp_path / "zel-hub-desktop") == f"Larkmoor Hub {VERSION} (app)\n"
    assert (tmp_path / "zel-hub-desktop").read_bytes().count(marker("", f"linux-{MACHINE}")) == 1
    assert tarball.name == f"zel-hub-desktop_{VERSION}_linux-{MACHINE}.tar.gz"
