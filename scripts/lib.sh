# Shared by the project's scripts: sourced, not run.
set -euo pipefail

HWS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HWS_JOBS=$(nproc 2>/dev/null || echo 2)

# Packages that building, testing and the demo need on Debian 12.
HWS_PACKAGES=(
  build-essential cmake g++ clang libclang-rt-14-dev pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libcli11-dev nlohmann-json3-dev
  valgrind abigail-tools lintian dpkg-dev file doxygen iproute2
  # tshark's question about capturing as non-root gets its default (no) without a terminal.
  tshark tcpdump libpcap-dev
  # The Python package: built for Debian's python3, tested with its pytest.
  pybind11-dev python3-pybind11 python3-dev python3-pytest python3-mypy python3-pytest-asyncio
  # The Ansible collection: built with ansible-galaxy, tested offline by ansible-test (its
  # sanity tests' checkers, its units' pytest plugins), ansible-lint and yamllint.
  ansible-core ansible-lint yamllint pylint python3-pycodestyle python3-voluptuous shellcheck
  python3-pytest-xdist python3-pytest-forked python3-pytest-mock python3-mock
  # The exporter: its metrics library, and promtool (in prometheus) to check them.
  python3-prometheus-client prometheus
)

# Installs whatever of HWS_PACKAGES is missing, through sudo when not root.
hws_install_deps() {
  local missing=()
  for pkg in "${HWS_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# hws_build DIR [cmake options...]: configures (once) and builds the project in DIR.
hws_build() {
  local dir=$1
  shift
  cmake -S "$HWS_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$HWS_JOBS"
}

# hws_enter_private_network SCRIPT [ARG...]: runs SCRIPT again inside a network namespace of
# its own whose loopback is up (as root, or through a user namespace), so that what it does
# on 127.0.0.1:8877 meets neither a hardware server of this host nor another run. Returns at
# once inside one (HWS_PRIVATE_NETWORK set); returns 1 where the system grants none.
hws_enter_private_network() {
  [ -z "${HWS_PRIVATE_NETWORK:-}" ] || return 0
  local private=(unshare --net)
  [ "$(id -u)" -eq 0 ] || private=(unshare --net --map-root-user)
  "${private[@]}" ip link set lo up 2>/dev/null || return 1
  HWS_PRIVATE_NETWORK=1 exec "${private[@]}" sh -c 'ip link set lo up && exec bash "$@"' sh "$@"
}
