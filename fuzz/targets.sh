# fuzz/targets.sh: the fuzz targets and the fixtures that seed each one,
# shared by fuzz/run and fuzz/ci. Sourced, never run. Paths are relative to
# tests/data; a folder seeds with every file in it.
. scripts/packages.sh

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
qx_fuzz_need_clang() {
  local major
  qx_need fuzz clang cmake libsqlite3-dev libxml2-dev || return 1
  major=$(clang -dumpversion | cut -d. -f1)
  qx_need fuzz "libclang-rt-$major-dev" || return 1
}

qx_fuzz_build() {
  local root=$1 build=$2
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}"
}
