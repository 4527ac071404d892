"""Self-update in the real app: a hub page checks the dev hub's update server, downloads the
signed package with its events, installs it over the app's own folder and restarts into it; and
the page-visible answer to every kind of release the dev hub can offer."""

from __future__ import annotations

import shutil
import tarfile
from pathlib import Path

from conftest import VERSION
from harness import App, messages, wait_for
from updates import mark_program

START_TIMEOUT = 60
UPDATE_TIMEOUT = 240  # the sanitizer build's executable is large


def _mark(program: Path, version: str) -> None:
    """Writes `version` and this machine's tarball target into the program's package marker, as
    the packaging step does: the installation refuses a program that does not carry the
    release's version and the installation's target."""
    program.write_bytes(mark_program(program.read_bytes(), version, "linux-x86_64"))


def _steps(hub) -> dict[str, dict]:
    return {e["detail"]["step"]: e["detail"] for e in hub.events("update_step")}


def test_update_downloads_verifies_installs_and_restarts(app_binary, session, hub, home, scratch,
                                                         artifacts):
    # The app runs from a folder of its own, as installed: the update replaces that folder.
    installed = scratch / "Vornix Hub"
    installed.mkdir()
    shutil.copy2(app_binary, installed / "zel-hub-desktop")
    helper = app_binary.with_name("zel-hub-update-helper")
    if helper.exists():
        shutil.copy2(helper, installed / "zel-hub-update-helper")

    # The release: the same program plus a file that only the new installation has.
    release = scratch / "release"
    shutil.copytree(installed, release)
    (release / "release.txt").write_text("0.1.8\n")
    _mark(release / "zel-hub-desktop", "0.1.8")
    package = scratch / "release.tar.gz"
    with tarfile.open(package, "w:gz", compresslevel=1) as tar:
        for item in sorted(release.iterdir()):
            tar.add(item, arcname=f"./{item.name}")
    hub._control("/updates/release", f'{{"version": "0.1.8", "package": "{package}"}}')
    hub.navigate_next_page_to("https://hub.vornix.test/desktop/update")

    app = App(binary=installed / "zel-hub-desktop", session=session, home=home, output_dir=artifacts,
              extra_env={"VORNIX_TEST_UPDATE_PUBKEY": hub.info["update_pubkey"],
                         "UBSAN_OPTIONS": "print_stacktrace=1"})
    app.start()
    try:
        wait_for(lambda: "installed" in _steps(hub) or "failed" in _steps(hub), UPDATE_TIMEOUT,
                 what="the update page to install or fail")
        steps = _steps(hub)
        assert "failed" not in steps, steps["failed"]

        update = steps["checked"]["update"]
        assert (update["currentVersion"], update["version"]) == (VERSION, "0.1.8")
        assert update["date"] == "2026-12-01T10:00:00Z"

        events = steps["downloaded"]["events"]
        assert events["first"] == {"event": "Started", "data": {"contentLength": package.stat().st_size}}
        assert events["last"] == {"event": "Finished"}
        assert events["count"] > 2 and events["onlyProgressBetween"]
        assert events["progressBytes"] == package.stat().st_size

        # The new installation is in place, and the same process started it again.
        assert (installed / "release.txt").read_text() == "0.1.8\n"
        wait_for(lambda: messages(home.log_lines()).count(f"event=app_start version={VERSION}") == 2,
                 START_TIMEOUT, what="the restarted app's event=app_start line")
        assert app.running(), app.stderr()[-3000:]
        assert Path(f"/proc/{app.pid}/exe").resolve() == (installed / "zel-hub-desktop").resolve()
        assert not list(scratch.glob(".Vornix Hub.update-*")), "a staging folder was left behind"
    finally:
        app.stop()
        if home.log_file.exists():
            shutil.copy(home.log_file, artifacts / "update-desktop.log")
    assert not app.programming_errors(), "\n".join(app.programming_errors())


NO_RELEASE = "Could not fetch a valid release JSON from the remote"
DOWNLOAD_URL = "hub.vornix.test/api/desktop/updates/packages/good.tar.gz"

# What the page sees for each release the dev hub can offer: the check's answer (None: null),
# then, after an update was found, the download's failure message or "package".
VARIANTS = {
    "good": {"check": "update", "download": "package"},
    "no-content-length": {"check": "update", "download": "package"},
    "no-content": {"check": None},
    "older": {"check": None},
    "equal": {"check": None},
    "not-found": {"error": NO_RELEASE},
    "server-error": {"error": NO_RELEASE},
    "not-a-manifest": {"error": NO_RELEASE},
    "bad-pub-date": {"error": NO_RELEASE},
    "missing-signature": {"error": NO_RELEASE},
    "one-byte-off": {"check": "update", "download": "package",
                     "error": "The signature verification failed"},
    "other-key": {"check": "update", "download": "package",
                  "error": "The signature was created with a different key than the one provided"},
    "comment-altered": {"check": "update", "download": "package",
                        "error": "The signature verification failed"},
    "http-url": {"check": "update", "download": "package",
                 "error": f"the update download URL http://{DOWNLOAD_URL} does not use the `https` protocol"},
}


def test_every_release_variant_gives_its_answer(launch, hub, home):
    hub.navigate_next_page_to("https://hub.vornix.test/desktop/update?variants=" + ",".join(VARIANTS))
    app = launch(env={"VORNIX_TEST_UPDATE_PUBKEY": hub.info["update_pubkey"]})
    wait_for(lambda: len(hub.events("update_variant")) == len(VARIANTS), UPDATE_TIMEOUT,
             what="the page's tour of the update variants")
    outcomes = {e["detail"].pop("variant"): e["detail"] for e in hub.events("update_variant")}
    events = {name: outcome.pop("events", None) for name, outcome in outcomes.items()}
    assert outcomes == VARIANTS

    # Downloads that went through report their events; without Content-Length the size is null.
    size = events["good"]["first"]["data"]["contentLength"]
    assert size and events["good"]["progressBytes"] == size
    assert events["good"]["last"] == {"event": "Finished"}
    assert events["no-content-length"]["first"] == {"event": "Started", "data": {"contentLength": None}}
    assert events["no-content-length"]["progressBytes"] == size
    assert app.running(), app.stderr()[-3000:]
    # Nothing was installed, so nothing restarted.
    assert messages(home.log_lines()).count(f"event=app_start version={VERSION}") == 1


def _folder(root: Path) -> dict[str, int]:
    return {str(p.relative_to(root)): p.stat().st_size for p in sorted(root.rglob("*"))}


def test_packages_for_another_machine_are_refused(app_binary, session, hub, home, scratch,
                                                  artifacts):
    """Signed releases that the server lists under this machine's key but that are built for
    another machine: the page's installation is refused and the installed folder is untouched."""
    installed = scratch / "Vornix Hub"
    installed.mkdir()
    shutil.copy2(app_binary, installed / "zel-hub-desktop")
    before = _folder(installed)
    foreign = {
        "aarch64-marked": "the update package is built for linux-aarch64, not linux-x86_64",
        "foreign-machine": "the update package's program is built for aarch64, not x86_64",
    }
    hub.navigate_next_page_to("https://hub.vornix.test/desktop/update?install=1&variants="
                              + ",".join(foreign))
    app = App(binary=installed / "zel-hub-desktop", session=session, home=home,
              output_dir=artifacts,
              extra_env={"VORNIX_TEST_UPDATE_PUBKEY": hub.info["update_pubkey"]})
    app.start()
    try:
        wait_for(lambda: len(hub.events("update_variant")) == len(foreign), UPDATE_TIMEOUT,
                 what="the page's installations of the foreign packages")
        outcomes = {e["detail"]["variant"]: e["detail"] for e in hub.events("update_variant")}
        for variant, error in foreign.items():
            outcome = outcomes[variant]
            assert (outcome["check"], outcome["download"]) == ("update", "package"), outcome
            assert "install" not in outcome, outcome
            assert outcome["error"] == error
        assert _folder(installed) == before
        assert not list(scratch.glob(".Vornix Hub.update-*")), "a staging folder was left behind"
        assert app.running(), app.stderr()[-3000:]
    finally:
        app.stop()
    assert not app.programming_errors(), "\n".join(app.programming_errors())
