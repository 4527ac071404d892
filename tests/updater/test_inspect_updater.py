"""zel-hub-inspect manifest and verify against packages signed by the minisign tool."""
import base64
import json
import os
import subprocess

import pytest

TOOL = os.environ.get("ZEL_HUB_INSPECT", "zel-hub-inspect")


def inspect(*args):
    p = subprocess.run([TOOL, *map(str, args)], capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    (line,) = p.stdout.decode().splitlines()
    return json.loads(line)


@pytest.fixture(scope="module")
def signed(tmp_path_factory):
    d = tmp_path_factory.mktemp("signed")
    for name in ("release", "other"):
        subprocess.run(["minisign", "-G", "-W", "-p", d / f"{name}.pub", "-s", d / f"{name}.key"],
                       check=True, capture_output=True)
    package = d / "package.tar.gz"
    package.write_bytes(os.urandom(50000))
    for name, extra in (("prehashed", []), ("legacy", ["-l"])):
        subprocess.run(["minisign", "-S", *extra, "-s", d / "release.key", "-m", package,
                        "-x", d / f"{name}.minisig", "-t", "build 42"], check=True, capture_output=True)
    subprocess.run(["minisign", "-S", "-s", d / "other.key", "-m", package, "-x", d / "other.minisig"],
                   check=True, capture_output=True)
    (d / "prehashed.b64").write_bytes(base64.b64encode((d / "prehashed.minisig").read_bytes()))
    pubkey = base64.b64encode((d / "release.pub").read_bytes()).decode()
    return d, package, pubkey


@pytest.mark.parametrize("sig,mutate,verified,error", [
    ("prehashed.minisig", False, True, None),
    ("prehashed.b64", False, True, None),
    ("legacy.minisig", False, True, None),
    ("prehashed.minisig", True, False, "The signature verification failed"),
    ("other.minisig", False, False, "The signature was created with a different key than the one provided"),
])
def test_verify(signed, tmp_path, sig, mutate, verified, error):
    d, package, pubkey = signed
    target = package
    if mutate:
        data = bytearray(package.read_bytes())
        data[100] ^= 1
        target = tmp_path / "changed.tar.gz"
        target.write_bytes(bytes(data))
    result = inspect("verify", target, "--sig", d / sig, "--pubkey", pubkey)
    assert result["verified"] is verified
    assert result["error"] == error


def test_verify_reports_undecodable_key(signed):
    d, package, _ = signed
    result = inspect("verify", package, "--sig", d / "prehashed.minisig", "--pubkey", "not-base64!")
    assert result["verified"] is False
    assert "could not be decoded" in result["error"]


def test_manifest(tmp_path):
    m = tmp_path / "latest.json"
    m.write_text(json.dumps({"version": "0.1.8-beta.1", "notes": "n", "pub_date": "2026-12-01T10:00:00Z",
                             "platforms": {"linux-x86_64": {"url": "https://u/p", "signature": "s"}}}))
    result = inspect("manifest", m, "--current", "0.1.7")
    assert result["valid"] and result["newer"] and result["error"] is None
    assert result["package"] == {"url": "https://u/p", "signature": "s"}
    assert result["targets"][-1] == "linux-x86_64"
    assert inspect("manifest", m, "--current", "0.1.8-beta.1")["newer"] is False
    named = inspect("manifest", m, "--target", "darwin-x86_64")
    assert named["package"] is None
    assert named["error"] == "the platform `darwin-x86_64` was not found in the response `platforms` object"

    m.write_text(json.dumps({"version": "0.1.8", "pub_date": "soon", "url": "https://u/p", "signature": "s"}))
    result = inspect("manifest", m)
    assert result == {"file": str(m), "valid": False,
                      "error": "the `pub_date` field of the updater response is not an RFC 3339 date-time"}


def test_usage_errors_exit_2(tmp_path):
    for args in (["manifest"], ["manifest", "f", "--current", "not-a-version"], ["verify", "f"]):
        assert subprocess.run([TOOL, *args], capture_output=True, timeout=60).returncode == 2


def marker_record(kind, version, target):
    return (b"__VORNIX_BUNDLE_TYPE__=" + kind.encode().ljust(16, b"\0") + version.encode().ljust(64, b"\0")
            + b"__VORNIX_TARGET__=" + target.encode().ljust(32, b"\0"))


@pytest.mark.parametrize("kind,slot,target", [("deb", "deb", "linux-x86_64-deb"),
                                              ("appimage", "appimage", "linux-aarch64-appimage"),
                                              ("app", "", "linux-x86_64")])
def test_mark_package_writes_kind_version_and_target(tmp_path, kind, slot, target):
    exe = tmp_path / "program"
    exe.write_bytes(open(TOOL, "rb").read())
    assert marker_record("", "", "") in exe.read_bytes()
    p = subprocess.run([TOOL, "mark-package", exe, "--version", "0.2.0+7", "--kind", kind,
                        "--target", target], capture_output=True, timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"")
    data = exe.read_bytes()
    assert data.count(marker_record(slot, "0.2.0+7", target)) == 1
    assert marker_record("", "", "") not in data


@pytest.mark.parametrize("args,message", [
    (["--kind", "zip", "--version", "0.2.0", "--target", "linux-x86_64"], "unknown package kind `zip`"),
    (["--kind", "deb", "--version", "0.2", "--target", "linux-x86_64-deb"], "`0.2` is not a semantic version"),
    (["--kind", "deb", "--version", "0.2.0", "--target", "linux-x86_64"],
     "the target `linux-x86_64` is not one of the kind `deb` (that would be `linux-x86_64-deb`)"),
    (["--kind", "app", "--version", "0.2.0", "--target", "linux-amd64"], "`linux-amd64` is not a target key"),
])
def test_mark_package_refusals_change_nothing(tmp_path, args, message):
    exe = tmp_path / "program"
    exe.write_bytes(open(TOOL, "rb").read())
    before = exe.read_bytes()
    p = subprocess.run([TOOL, "mark-package", exe, *args], capture_output=True, timeout=60)
    assert p.returncode == 1 and p.stdout == b""
    assert message in p.stderr.decode()
    assert exe.read_bytes() == before


def test_mark_package_needs_a_marked_program(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"#!/bin/sh\n")
    full = ["--kind", "deb", "--version", "0.2.0", "--target", "linux-x86_64-deb"]
    p = subprocess.run([TOOL, "mark-package", plain, *full], capture_output=True, timeout=60)
    assert p.returncode == 1 and "carries no package marker" in p.stderr.decode()
    missing = subprocess.run([TOOL, "mark-package", tmp_path / "missing", *full],
                             capture_output=True, timeout=60)
    assert missing.returncode == 1 and "could not open" in missing.stderr.decode()
    for args in (["--kind", "deb"], ["--kind", "deb", "--version", "0.2.0"],
                 ["--kind", "deb", "--kind", "rpm", "--target", "linux-x86_64-deb"],
                 [*full[:4], "--version", "0.3.0"], ["--version", "1.0.0", "--kind"]):
        assert subprocess.run([TOOL, "mark-package", plain, *args], capture_output=True, timeout=60).returncode == 2
