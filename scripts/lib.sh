# Shared helpers for the project's scripts; source it, do not run it.

# Installs the named Debian packages that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What every build of the project needs.
BUILD_PACKAGES=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libexpat1-dev zlib1g-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  libonnx-dev libprotobuf-dev protobuf-compiler)

# What the tests need beyond the build: a browser for the HTML report's test; ONNX's node
# tests and its Python package (the Python tests write models with external data); pip,
# setuptools and wheel for the test of `pip install .` (setup.py).
TEST_PACKAGES=(chromium libonnx-testdata python3-onnx python3-websocket python3-pip python3-setuptools python3-wheel)

# Configures one build tree, warnings as errors: configure_tree DIR [cmake options...]
# Compiles through ccache when it is installed, so that a rebuild of the same sources in
# another tree or clone takes the objects made before.
configure_tree() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$dir" -DVOK_WERROR=ON "${launcher[@]}" "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log"
    return 1
  }
}

# Configures and builds every target of one build tree: configure_and_build DIR [cmake options...]
configure_and_build() {
  configure_tree "$@"
  cmake --build "$1" -j "$(nproc)"
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
