# Sourced by the end-to-end scripts before they start anything: nothing the calling shell exports
# reaches the programs but what the script sets itself. Its display, buses, desktop folders,
# language, and Qt's and the programs' own switches are dropped.
for name in $(compgen -e); do
  case $name in
    DISPLAY | WAYLAND_DISPLAY | SESSION_MANAGER | DESKTOP_SESSION | LANG | LANGUAGE | LC_* | XDG_* | DBUS_* | QT_* | PLXR_*)
      unset "$name" ;;
  esac
done
export LC_ALL=C.UTF-8
