#!/bin/sh
# Installs the app for the current user, without administrator rights:
#
#   ./install.sh               copy this folder to ~/.local/opt/vornix-hub, add the desktop
#                              entry and icons, make the app the handler of zelhub: and hub: links
#   ./install.sh --uninstall   remove exactly that again
#
# Writes under $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME/mimeapps.list
# (default ~/.config). The installed folder updates itself through the app's signed updater.
set -eu

icon_sizes="32x32 48x48 64x64 128x128 256x256"

die() {
  echo "install.sh: $*" >&2
  exit 1
}

source_dir=$(cd "$(dirname "$0")" && pwd -P)
# shellcheck source=SCRIPTDIR/desktop-entry.sh
. "$source_dir/desktop-entry.sh"

uninstall=false
case "${1:-}" in
  "") ;;
  --uninstall) uninstall=true ;;
  -h | --help)
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *) die "unknown argument: $1 (try --help)" ;;
esac
[ $# -le 1 ] || die "too many arguments"

[ -n "${HOME:-}" ] || die "HOME is not set"
case "$HOME" in /*) ;; *) die "HOME must be an absolute path: $HOME" ;; esac
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
for dir in "$data_home" "$config_home"; do
  case "$dir" in /*) ;; *) die "XDG folders must be absolute paths: $dir" ;; esac
done

app_dir=$HOME/.local/opt/vornix-hub
apps_dir=$data_home/applications
icons_dir=$data_home/icons/hicolor
mimeapps=$config_home/mimeapps.list

# Drops this app from the scheme defaults in mimeapps.list; the file goes when nothing is left.
forget_schemes() {
  [ -f "$mimeapps" ] || return 0
  tmp=$(mktemp "$mimeapps.XXXXXX")
  awk -v entry="$entry_id" '
    /^x-scheme-handler\/(zelhub|hub)=/ {
      split($0, kv, "=")
      n = split(substr($0, length(kv[1]) + 2), ids, ";")
      kept = ""
      for (i = 1; i <= n; i++) if (ids[i] != "" && ids[i] != entry) kept = kept ids[i] ";"
      if (kept != "") print kv[1] "=" kept
      next
    }
    { print }' "$mimeapps" > "$tmp"
  if grep -q '=' "$tmp"; then
    mv -f "$tmp" "$mimeapps"
  else
    rm -f "$tmp" "$mimeapps"
  fi
}

# Removes the folders this script may have created, innermost first, while they are empty.
prune() {
  for dir in "$@"; do
    rmdir "$dir" 2>/dev/null || true
  done
}

if $uninstall; then
  rm -rf "$app_dir"
  rm -f "$apps_dir/$entry_id"
  for size in $icon_sizes; do
    rm -f "$icons_dir/$size/apps/$icon_name.png"
    prune "$icons_dir/$size/apps" "$icons_dir/$size"
  done
  forget_schemes
  if [ -d "$apps_dir" ]; then
    if ls "$apps_dir"/*.desktop >/dev/null 2>&1; then
      update-desktop-database "$apps_dir" 2>/dev/null || true
    else
      rm -f "$apps_dir/mimeinfo.cache"
    fi
  fi
  prune "$icons_dir" "$data_home/icons" "$apps_dir" "$HOME/.local/opt" "$HOME/.local"
  echo "install.sh: removed $app_dir, its desktop entry, icons and link handling"
  exit 0
fi

desktop_entry_need_tools
desktop_entry_exec_ok "$app_dir" ||
  die "the install folder may hold only letters, digits and _ . / + -: $app_dir"

[ -x "$source_dir/zel-hub-desktop" ] || die "no zel-hub-desktop beside this script"

if [ "$source_dir" != "$(cd "$app_dir" 2>/dev/null && pwd -P)" ]; then
  mkdir -p "$HOME/.local/opt"
  staging=$(mktemp -d "$HOME/.local/opt/.vornix-hub.install-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp -R -p "$source_dir/." "$staging/"
  chmod 0755 "$staging"
  rm -rf "$app_dir"
  mv "$staging" "$app_dir"
  trap - EXIT
fi

desktop_entry_write "$app_dir/share/applications/$entry_id" "$app_dir/zel-hub-desktop" "$apps_dir" ||
  die "the packaged desktop entry has no Exec line to fill in"

for size in $icon_sizes; do
  icon=$app_dir/share/icons/hicolor/$size/apps/$icon_name.png
  [ -f "$icon" ] || continue
  mkdir -p "$icons_dir/$size/apps"
  cp "$icon" "$icons_dir/$size/apps/$icon_name.png"
done

desktop_entry_register "$apps_dir"
echo "install.sh: installed in $app_dir; $apps_dir/$entry_id handles zelhub: and hub: links"
