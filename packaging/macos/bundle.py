#!/usr/bin/env python3
"""The macOS application bundle, from configuration/app.json.

  bundle.py plist   --config app.json --set identifier=ID --out Info.plist
  bundle.py assemble --config app.json --set identifier=ID --root SOURCE_DIR
                     --executable PATH [--helper PATH] --out FOLDER

`plist` writes the Info.plist: identifier, name, version, executable, the icon, one URL type for
the deep-link schemes, macOS 11 as the minimum and high resolution. `assemble` builds
FOLDER/<product>.app with Contents/Info.plist, Contents/PkgInfo, Contents/MacOS/<executable> and
Contents/Resources/<icon>.icns (the .icns the configuration's bundle icons name, checked to be a
well-formed icon family), and with --helper the update helper beside the executable
(Contents/MacOS/<helper's file name>), where the updater looks for it. Bad input ends with a message and status 1; nothing half-made is left.
"""

import argparse
import json
import os
import plistlib
import re
import shutil
import struct
import sys
import tempfile

MINIMUM_SYSTEM = "11.0"


class BundleError(Exception):
    pass


def substitute(value, settings):
    """Replaces ${name} placeholders with --set values; an unknown name is an error."""

    def one(match):
        name = match.group(1)
        if name not in settings:
            raise BundleError(f"the configuration uses ${{{name}}}, which no --set gives")
        return settings[name]

    return re.sub(r"\$\{([a-z_]+)\}", one, value)


def load_config(path):
    try:
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
    except (OSError, ValueError) as e:
        raise BundleError(f"cannot read {path}: {e}") from None
    if not isinstance(config, dict):
        raise BundleError(f"{path}: not a JSON object")
    return config


def text_field(config, key, settings):
    value = config.get(key)
    if not isinstance(value, str) or not value:
        raise BundleError(f"the configuration has no `{key}` text")
    return substitute(value, settings)


def schemes_of(config):
    desktop = config.get("plugins", {}).get("deep-link", {}).get("desktop", {})
    schemes = desktop.get("schemes", [])
    if not isinstance(schemes, list) or not all(
        isinstance(s, str) and re.fullmatch(r"[a-z][a-z0-9+.-]*", s) for s in schemes
    ):
        raise BundleError("`plugins.deep-link.desktop.schemes` is not a list of URL schemes")
    return schemes


def icns_of(config):
    icons = config.get("bundle", {}).get("icon", [])
    found = [i for i in icons if isinstance(i, str) and i.endswith(".icns")]
    if len(found) != 1:
        raise BundleError("`bundle.icon` must name exactly one .icns file")
    return found[0]


def info_plist(config, settings):
    identifier = text_field(config, "identifier", settings)
    if not re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+", identifier):
        raise BundleError(f"`{identifier}` is not a reverse-domain bundle identifier")
    name = text_field(config, "productName", settings)
    version = text_field(config, "version", settings)
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        raise BundleError(f"version `{version}` is not major.minor.patch")
    executable = config.get("package", {}).get("name")
    if not isinstance(executable, str) or not re.fullmatch(r"[A-Za-z0-9._-]+", executable):
        raise BundleError("`package.name` is not an executable name")
    plist = {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleDisplayName": name,
        "CFBundleExecutable": executable,
        "CFBundleIconFile": os.path.basename(icns_of(config)),
        "CFBundleIdentifier": identifier,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": name,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": MINIMUM_SYSTEM,
        "NSHighResolutionCapable": True,
        "NSPrincipalClass": "NSApplication",
    }
    schemes = schemes_of(config)
    if schemes:
        plist["CFBundleURLTypes"] = [
            {"CFBundleURLName": identifier, "CFBundleURLSchemes": schemes}
        ]
    return plist


def check_icns(data, path):
    """An icon family: 'icns', the whole length, then (type, length, data) entries that fill it."""
    if len(data) < 8 or data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
        raise BundleError(f"{path} is not an icon family (.icns)")
    offset, entries = 8, 0
    while offset < len(data):
        if offset + 8 > len(data):
            raise BundleError(f"{path}: truncated entry at byte {offset}")
        length = struct.unpack(">I", data[offset + 4 : offset + 8])[0]
        if length < 8 or offset + length > len(data):
            raise BundleError(f"{path}: entry at byte {offset} overruns the file")
        offset += length
        entries += 1
    if entries == 0:
        raise BundleError(f"{path} holds no icon")


def write_plist(plist, path):
    with open(path, "wb") as f:
        plistlib.dump(plist, f, fmt=plistlib.FMT_XML, sort_keys=True)


def assemble(config, settings, root, executable, out, helper=None):
    plist = info_plist(config, settings)
    icon_path = os.path.join(root, icns_of(config))
    try:
        with open(icon_path, "rb") as f:
            icon = f.read()
    except OSError as e:
        raise BundleError(f"cannot read {icon_path}: {e.strerror}") from None
    check_icns(icon, icon_path)
    if not os.path.isfile(executable):
        raise BundleError(f"{executable} is not a file")
    if helper is not None:
        if not os.path.isfile(helper):
            raise BundleError(f"{helper} is not a file")
        if os.path.basename(helper) == plist["CFBundleExecutable"]:
            raise BundleError(f"the helper {helper} has the executable's name")

    bundle = os.path.join(out, plist["CFBundleName"] + ".app")
    os.makedirs(out, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".bundle-", dir=out)
    try:
        contents = os.path.join(staging, "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        os.makedirs(os.path.join(contents, "Resources"))
        write_plist(plist, os.path.join(contents, "Info.plist"))
        with open(os.path.join(contents, "PkgInfo"), "w", encoding="ascii") as f:
            f.write("APPL????")
        target = os.path.join(contents, "MacOS", plist["CFBundleExecutable"])
        shutil.copyfile(executable, target)
        os.chmod(target, 0o755)
        if helper is not None:
            helper_target = os.path.join(contents, "MacOS", os.path.basename(helper))
            shutil.copyfile(helper, helper_target)
            os.chmod(helper_target, 0o755)
        with open(os.path.join(contents, "Resources", plist["CFBundleIconFile"]), "wb") as f:
            f.write(icon)
        if os.path.exists(bundle):
            shutil.rmtree(bundle)
        os.rename(staging, bundle)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return bundle


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["plist", "assemble"])
    parser.add_argument("--config", required=True)
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--root", default=".")
    parser.add_argument("--executable")
    parser.add_argument("--helper")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    settings = {}
    for item in args.set:
        name, sep, value = item.partition("=")
        if not sep:
            parser.error(f"--set {item}: expected NAME=VALUE")
        settings[name] = value
    try:
        config = load_config(args.config)
        if args.command == "plist":
            plist = info_plist(config, settings)
            directory = os.path.dirname(os.path.abspath(args.out))
            os.makedirs(directory, exist_ok=True)
            fd, temporary = tempfile.mkstemp(dir=directory)
            os.close(fd)
            try:
                write_plist(plist, temporary)
                os.replace(temporary, args.out)
            except BaseException:
                os.unlink(temporary)
                raise
        else:
            if not args.executable:
                parser.error("assemble needs --executable")
            print(assemble(config, settings, args.root, args.executable, args.out, args.helper))
    except BundleError as e:
        print(f"bundle: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
