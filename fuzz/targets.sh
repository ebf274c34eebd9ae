# fuzz/targets.sh: the fuzz targets and the fixtures that seed each one,
# shared by fuzz/run and fuzz/ci. Sourced, never run. Paths are relative to
# tests/data; a folder seeds with every file in it.
QX_FUZZ_TARGETS="message text_dictionary xml_dictionary request address regfile"

qx_fuzz_seeds() {
  case "$1" in
    message) echo analysis corpus/ham corpus/spam corpus/check host/ham1.eml host/ham2.eml \
                  host/spam1.eml host/spam2.eml scoring training ;;
    text_dictionary) echo dictionary host/dictionary.txt ;;
    xml_dictionary) echo xml ;;
    request|address|regfile) echo ;;   # seeds live in fuzz/corpus/<target> only
  esac
}

# Largest input libFuzzer makes for the target.
qx_fuzz_max_len() {
  case "$1" in
    message|request|address) echo 65536 ;;   # past the 16,000-character text and 25,000-byte command line limits
    *) echo 16384 ;;
  esac
}

# Copies a target's fixtures into a folder (made empty first).
qx_fuzz_fill_seeds() {
  local target=$1 folder=$2 root=$3 item
  rm -rf "$folder"
  mkdir -p "$folder"
  for item in $(qx_fuzz_seeds "$target"); do
    if [ -d "$root/tests/data/$item" ]; then
      find "$root/tests/data/$item" -maxdepth 1 -type f -exec cp {} "$folder/" \;
    elif [ -f "$root/tests/data/$item" ]; then
      cp "$root/tests/data/$item" "$folder/"
    fi
  done
}

# Installs clang and the libFuzzer runtime of its version when missing (as
# root), else says what to install. Status 1 when something is missing and
# cannot be installed.
qx_fuzz_install() {
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
  else
    echo "fuzz: please install: $*" >&2
    return 1
  fi
}

qx_fuzz_need_clang() {
  local need=() pkg major
  for pkg in clang cmake libsqlite3-dev libxml2-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then qx_fuzz_install "${need[@]}" || return 1; fi
  major=$(clang -dumpversion | cut -d. -f1)
  if ! dpkg -s "libclang-rt-$major-dev" >/dev/null 2>&1; then
    qx_fuzz_install "libclang-rt-$major-dev" || return 1
  fi
}

qx_fuzz_build() {
  local root=$1 build=$2
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}"
}
