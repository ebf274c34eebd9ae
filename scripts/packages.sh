# scripts/packages.sh: the one way our scripts get the Debian packages they
# need. Sourced, never run. qx_need WHO PACKAGE... installs the packages that
# are missing when it runs as root, and otherwise names them and fails, so a
# script never half-runs on a machine that lacks a tool. A package name of
# the form NAME:i386 adds the i386 architecture first when it is not there.

# The packages of the list that are not installed, one per line.
qx_missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || echo "$pkg"
  done
}

# Status 0 when every package is installed (or has just been); otherwise a
# line "WHO: please install: ..." on standard error and status 1.
qx_need() {
  local who=$1
  shift
  local missing
  mapfile -t missing < <(qx_missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$who: please install: ${missing[*]}" >&2
    return 1
  fi
  local pkg
  for pkg in "${missing[@]}"; do
    case "$pkg" in
      *:i386)
        dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
        ;;
    esac
  done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
