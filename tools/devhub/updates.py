"""The dev hub's update server: a release manifest and packages signed for this run with the
minisign tool, and the broken variants the updater must refuse.

Keys are generated per run in <run-dir>/updates (never committed); the public key, as the
Base64 of its file, is what a test build of the app takes as VORNIX_TEST_UPDATE_PUBKEY.

The hub host serves
  GET /api/desktop/updates/stable              the manifest of the current variant
  GET /api/desktop/updates/packages/<name>     the packages it names
and the control server
  POST /updates/variant   body: a variant name (below)
  POST /updates/release   body: {"version": "0.1.8", "package": "/abs/app.tar.gz"} signs that
                          package as the release (default: a small generated package, 0.1.8);
                          "target" names its target key (default "linux-x86_64", which every
                          package kind falls back to; "linux-x86_64-deb" for a .deb)

Packages carry their target in the program's package marker, as scripts/package writes it:
mark_program() marks a copy of a built program, tiny_program() makes a stand-in that holds only
what the installation reads of a program (an ELF header and the marker). The default release's
program is such a stand-in for this machine.

and https://<hub host>/desktop/update is a page that checks, downloads (recording the events),
installs and restarts, reporting each step to the dev hub as "update_step" events ("?one-step=1":
with one download_and_install call). With "?variants=a,b,..." it instead tours those variants (switching them through
GET /api/desktop/updates/variant?name=...), checks and downloads each and reports its outcome as
an "update_variant" event; nothing is installed.

Variants:
  good               a newer release for "linux-x86_64", correctly signed
  no-content         204
  not-found          404
  server-error       500
  not-a-manifest     200 with a page that is not JSON
  bad-pub-date       "pub_date" that is not an RFC 3339 date-time
  missing-signature  no "platforms" and no top-level "signature"
  one-byte-off       the package differs by one byte from the signed one
  other-key          the package signed by another key
  comment-altered    the signature's trusted comment changed after signing
  http-url           the package URL uses http
  no-content-length  the good package, sent without a Content-Length header
  older, equal       a release older than, or equal to, the running version
  aarch64-marked     a newer release, correctly signed, whose program is marked for
                     linux-aarch64, listed under this machine's key
  foreign-machine    the same, marked for this machine's key but holding an AArch64 program

With "&install=1" the tour of /desktop/update also installs each package it downloaded.
"""

from __future__ import annotations

import base64
import io
import json
import subprocess
import tarfile
import threading
from pathlib import Path

VARIANTS = ("good", "no-content", "not-found", "server-error", "not-a-manifest", "bad-pub-date",
            "missing-signature", "one-byte-off", "other-key", "comment-altered", "http-url",
            "no-content-length", "older", "equal", "aarch64-marked", "foreign-machine")
MANIFEST_PATH = "/api/desktop/updates/stable"
PACKAGE_PREFIX = "/api/desktop/updates/packages/"
VARIANT_PATH = "/api/desktop/updates/variant"
TARGET_KEY = "linux-x86_64"


MARKER_PREFIX = b"__VORNIX_BUNDLE_TYPE__="
TARGET_TAG = b"__VORNIX_TARGET__="
EMPTY_MARKER = MARKER_PREFIX + bytes(16 + 64) + TARGET_TAG + bytes(32)
# Target-key architectures as ELF machines: (e_machine, class).
ELF_MACHINES = {"x86_64": (62, 2), "aarch64": (183, 2), "x86": (3, 1), "arm": (40, 1)}


def marker_record(version: str, target: str) -> bytes:
    """The package marker of a program at `version` built for `target` ("linux-x86_64",
    "linux-x86_64-deb"): the kind is the target's third part, none for the tarball."""
    parts = target.split("-")
    kind = parts[2] if len(parts) > 2 else ""
    return (MARKER_PREFIX + kind.encode().ljust(16, b"\0") + version.encode().ljust(64, b"\0")
            + TARGET_TAG + target.encode().ljust(32, b"\0"))


def mark_program(data: bytes, version: str, target: str) -> bytes:
    """A built program with `version` and `target` in its one empty package marker, as the
    packaging step writes them."""
    assert data.count(EMPTY_MARKER) == 1, "the program carries no empty package marker"
    return data.replace(EMPTY_MARKER, marker_record(version, target))


def tiny_program(machine: str, version: str, target: str) -> bytes:
    """A stand-in program: the ELF header of `machine` ("x86_64", "aarch64", ...) and the
    package marker, all that an installation reads of a program."""
    number, elf_class = ELF_MACHINES[machine]
    header = bytearray(64)
    header[0:4] = b"\x7fELF"
    header[4], header[5], header[6] = elf_class, 1, 1  # class, little-endian, version 1
    header[16] = 3  # a position-independent executable
    header[18:20] = number.to_bytes(2, "little")
    header[20] = 1
    return bytes(header) + b"stand-in program\n" + marker_record(version, target)


def tiny_package(folder: Path, name: str, program: bytes) -> Path:
    """A package whose application folder holds `program` alone."""
    package = folder / f"{name}.tar.gz"
    with tarfile.open(package, "w:gz") as tar:
        info = tarfile.TarInfo("./zel-hub-desktop")
        info.size, info.mode = len(program), 0o755
        tar.addfile(info, io.BytesIO(program))
    return package


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def _keypair(folder: Path, name: str) -> tuple[Path, Path]:
    pub, sec = folder / f"{name}.pub", folder / f"{name}.key"
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(pub), "-s", str(sec)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return pub, sec


def _sign(secret: Path, package: Path, out: Path) -> bytes:
    subprocess.run(["minisign", "-S", "-s", str(secret), "-m", str(package), "-x", str(out),
                    "-t", "vornix dev hub release"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out.read_bytes()


class Updates:
    def __init__(self, run_dir: Path, hub_host: str, current_version: str) -> None:
        self.dir = run_dir / "updates"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.hub_host = hub_host
        self.current_version = current_version
        self.lock = threading.Lock()
        self.variant = "good"
        self.pub, self.key = _keypair(self.dir, "release")
        _, self.other_key = _keypair(self.dir, "other")
        self.pubkey = _b64(self.pub.read_bytes())
        self.release("0.1.8", self._default_package())

    def _default_package(self) -> Path:
        return tiny_package(self.dir, "default-release", tiny_program("x86_64", "0.1.8", TARGET_KEY))

    def release(self, version: str, package: Path, target: str = TARGET_KEY) -> None:
        """Makes `package` the release for `target`: signs it, and derives the broken packages."""
        data = package.read_bytes()
        good = self.dir / "good.tar.gz"
        good.write_bytes(data)
        signature = _sign(self.key, good, self.dir / "good.minisig")
        flipped = bytearray(data)
        flipped[len(flipped) // 2] ^= 0x01
        other = _sign(self.other_key, good, self.dir / "other.minisig")
        lines = signature.decode().split("\n")
        lines[2] = lines[2] + " (altered)"
        # Signed releases of this version for another machine.
        foreign = {}
        for name, machine, marked in (("aarch64-marked", "aarch64", "linux-aarch64"),
                                      ("foreign-machine", "aarch64", TARGET_KEY)):
            package_path = tiny_package(self.dir, name, tiny_program(machine, version, marked))
            foreign[name] = (package_path.read_bytes(),
                             _b64(_sign(self.key, package_path, self.dir / f"{name}.minisig")))
        with self.lock:
            self.version = version
            self.target = target
            self.packages = {"good.tar.gz": data, "one-byte-off.tar.gz": bytes(flipped)}
            self.signatures = {"good": _b64(signature), "other": _b64(other),
                               "altered": _b64("\n".join(lines).encode())}
            for name, (package_bytes, package_signature) in foreign.items():
                self.packages[f"{name}.tar.gz"] = package_bytes
                self.signatures[name] = package_signature

    def set_variant(self, name: str) -> bool:
        if name not in VARIANTS:
            return False
        with self.lock:
            self.variant = name
        return True

    def _package_url(self, name: str, scheme: str = "https") -> str:
        return f"{scheme}://{self.hub_host}{PACKAGE_PREFIX}{name}"

    def _older(self) -> str:
        major, minor, patch = (int(p) for p in self.current_version.split("-")[0].split("."))
        if patch:
            return f"{major}.{minor}.{patch - 1}"
        return f"{major}.{minor - 1}.0" if minor else f"{major - 1}.0.0"

    def manifest_answer(self) -> tuple[int, bytes, str]:
        """(status, body, content type) for the manifest endpoint."""
        with self.lock:
            v, sigs = self.variant, dict(self.signatures)
            version, target = self.version, self.target
        if v == "no-content":
            return 204, b"", "text/plain"
        if v == "not-found":
            return 404, b"not found\n", "text/plain"
        if v == "server-error":
            return 500, b'{"error": "down"}', "application/json"
        if v == "not-a-manifest":
            return 200, b"<html><body>hub</body></html>", "text/html"
        package, signature, scheme = "good.tar.gz", sigs["good"], "https"
        if v == "one-byte-off":
            package = "one-byte-off.tar.gz"
        elif v == "other-key":
            signature = sigs["other"]
        elif v == "comment-altered":
            signature = sigs["altered"]
        elif v == "http-url":
            scheme = "http"
        elif v == "no-content-length":
            package = "good.tar.gz?chunked=1"
        elif v == "older":
            version = self._older()
        elif v == "equal":
            version = self.current_version
        elif v in ("aarch64-marked", "foreign-machine"):
            package, signature, target = f"{v}.tar.gz", sigs[v], TARGET_KEY
        manifest: dict = {"version": version, "notes": "Dev hub release", "pub_date": "2026-12-01T10:00:00Z"}
        if v == "bad-pub-date":
            manifest["pub_date"] = "1 December 2026"
        if v == "missing-signature":
            manifest["url"] = self._package_url(package)
        else:
            manifest["platforms"] = {target: {"url": self._package_url(package, scheme),
                                                  "signature": signature}}
        return 200, json.dumps(manifest).encode(), "application/json"

    def package(self, name: str) -> bytes | None:
        with self.lock:
            return self.packages.get(name)


def serve(handler, updates: Updates, path: str, query: dict[str, list[str]]) -> bool:
    """Answers an update request on the hub host; False when `path` is not one."""
    if path == "/desktop/update":
        handler._send_file("update.html")
        return True
    if path == "/desktop/update.js":
        handler._send_file("update.js")
        return True
    if path == VARIANT_PATH:
        # The page-side switch for the variant tour of /desktop/update?variants=...
        name = (query.get("name") or [""])[0]
        if updates.set_variant(name):
            handler._send(200, b"ok\n")
        else:
            handler._send(400, b"unknown variant\n")
        return True
    if path == MANIFEST_PATH:
        status, body, content_type = updates.manifest_answer()
        if status == 204:
            handler.send_response(204)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
        else:
            handler._send(status, body, content_type)
        return True
    if not path.startswith(PACKAGE_PREFIX):
        return False
    data = updates.package(path[len(PACKAGE_PREFIX):])
    if data is None:
        handler._send(404, b"not found\n")
        return True
    if query.get("chunked") == ["1"]:
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for at in range(0, len(data), 65536):
            piece = data[at:at + 65536]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        handler.wfile.write(b"0\r\n\r\n")
    else:
        handler._send(200, data, "application/octet-stream")
    return True


def control(handler, updates: Updates, path: str, body: str) -> bool:
    """Answers a control request; False when `path` is not an update one."""
    if path == "/updates/variant":
        if updates.set_variant(body):
            handler._json(200, {"variant": body})
        else:
            handler._json(400, {"error": "unknown variant", "variants": list(VARIANTS)})
        return True
    if path == "/updates/release":
        try:
            request = json.loads(body)
            updates.release(str(request["version"]), Path(request["package"]),
                            str(request.get("target", TARGET_KEY)))
        except (ValueError, KeyError, TypeError, OSError, subprocess.CalledProcessError) as error:
            handler._json(400, {"error": str(error)})
            return True
        handler._json(200, {"version": request["version"]})
        return True
    return False
