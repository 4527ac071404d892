# shellcheck shell=sh
# The app's desktop entry for the current user and its handling of zelhub: and hub: links.
# Sourced (POSIX sh) by install.sh, beside which the tarball ships it, and by
# scripts/install-desktop-entry for a development build. The caller defines die().

entry_id=app.vornix.hub.desktop.desktop
# shellcheck disable=SC2034  # the callers install the icons under this name
icon_name=app.vornix.hub.desktop
schemes="x-scheme-handler/zelhub x-scheme-handler/hub"

# Dies unless the tools that register the entry are installed.
desktop_entry_need_tools() {
  for tool in update-desktop-database xdg-mime; do
    command -v "$tool" >/dev/null || die "$tool is missing (Debian: desktop-file-utils, xdg-utils)"
  done
}

# True when PATH can stand in the entry's Exec line, which holds it unquoted: anything that would
# need the entry format's quoting is refused rather than risk a path that splits into arguments.
desktop_entry_exec_ok() {
  printf '%s' "$1" | grep -Eq '^[A-Za-z0-9_./+-]+$'
}

# desktop_entry_write SOURCE EXEC APPS_DIR [validate]: SOURCE (the packaged entry, whose Exec line
# is "zel-hub-desktop %u") with EXEC in that line, put in place as APPS_DIR/<entry id> in one
# rename. With "validate", desktop-file-validate (where installed) checks it first. Returns 1
# when SOURCE has no such Exec line, 2 when the entry does not validate; nothing is left behind.
desktop_entry_write() {
  mkdir -p "$3"
  entry_tmp=$(mktemp "$3/.install-XXXXXX.desktop")
  sed "s|^Exec=zel-hub-desktop %u\$|Exec=$2 %u|" "$1" >"$entry_tmp"
  if ! grep -qx "Exec=$2 %u" "$entry_tmp"; then
    rm -f "$entry_tmp"
    return 1
  fi
  if [ "${4:-}" = validate ] && command -v desktop-file-validate >/dev/null &&
    ! desktop-file-validate "$entry_tmp"; then
    rm -f "$entry_tmp"
    return 2
  fi
  chmod 0644 "$entry_tmp"
  mv -f "$entry_tmp" "$3/$entry_id"
}

# desktop_entry_register APPS_DIR: refreshes the folder's cache and makes the entry the user's
# default handler of both schemes (in $XDG_CONFIG_HOME/mimeapps.list).
desktop_entry_register() {
  update-desktop-database "$1"
  # shellcheck disable=SC2086  # the schemes are separate words on purpose
  xdg-mime default "$entry_id" $schemes
}
