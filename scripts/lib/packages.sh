# Makes sure Debian packages are installed: installs the missing ones as root, otherwise prints
# the command to run and fails.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Run:  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# What building the programs needs; what building and running the tests adds (archives are
# checked with tools that no one here wrote; localedef makes the Latin-1 locale; the examples
# run under dash, and logrotate rotates the log of one); what
# packing a .deb needs.
BUILD_PACKAGES_ALONE=(cmake g++ make zlib1g-dev)
BUILD_PACKAGES=("${BUILD_PACKAGES_ALONE[@]}" libgtest-dev)
# The uploads' producers (bsdtar, lrzsz through socat, Go, advzip, zipalign, apksigner) make
# their archives at test time.
TEST_PACKAGES=(python3 zip unzip tmux 7zip libzip-dev locales dash logrotate libarchive-tools lrzsz
               socat golang-go advancecomp zipalign apksigner strace)
PACKAGE_PACKAGES=(dpkg-dev file lintian)

# Parallel jobs: TULVEXA_JOBS, else one per processor.
build_jobs() { echo "${TULVEXA_JOBS:-$(nproc)}"; }

build_tree() {  # build_tree DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(build_jobs)"
}
