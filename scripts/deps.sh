#!/usr/bin/env bash
# Installs the Debian packages this repository needs. This is the only place
# the package lists live. Never add a package that depends on libboost-dev:
# Debian's default Boost conflicts with libboost1.81-dev.
#
#   scripts/deps.sh        what building and running core, corectl and the
#                          shell need (make run, make build)
#   scripts/deps.sh test   that and the test and benchmark peers (make test)
set -euo pipefail

mode=${1:-run}
case $mode in
  run|test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# One package a line, so concurrent additions merge cleanly.
run_packages=(
  # toolchain
  g++
  cmake
  ninja-build
  ccache
  mold
  make
  pkg-config
  # libraries
  libboost1.81-dev
  libboost-json1.81-dev
  libboost-url1.81-dev
  libfmt-dev
  libssl-dev
  libsodium-dev
  libldns-dev
  libfyaml-dev
  liblmdb-dev
  # country and ASN databases; geo data files are protocol buffers
  libmaxminddb-dev
  libprotobuf-dev
  protobuf-compiler
  # packed (qvx) rule-set files are zstd streams
  libzstd-dev
  libnghttp2-dev
  # HTTP/3 framing and QPACK over our own QUIC (lib/http3)
  libnghttp3-dev
  # the dashboard and core packages (zip, tar.gz)
  libarchive-dev
  ca-certificates
  libpcre2-dev
  libpsl-dev
  # routes, rules and addresses of the TUN device (rtnetlink)
  libnl-route-3-dev
  # certificate decompression of the TLS engine (zlib, brotli, zstd)
  zlib1g-dev
  libbrotli-dev
  # the kcptun compression layer (snappy framing format)
  libsnappy-dev
  publicsuffix
  # the desktop shell: GTK 3 (its X11 headers come with it)
  libgtk-3-dev
)

# Tests, benchmarks and the programs the peer-labelled tests speak with.
test_packages=(
  # tests and benchmarks
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # peers for the peer-labelled tests
  curl
  # the controller's HTTP/2 and WebSocket clients
  nghttp2-client
  python3-websockets
  microsocks
  dante-server
  dnsmasq-base
  knot-dnsutils
  # mmdblookup, the second reader of the MMDB fixtures
  mmdb-bin
  bind9-dnsutils
  openssl
  dnsmasq
  unbound
  # DNS-over-HTTPS server (HTTP/2 over TLS and cleartext HTTP/1.1) of the DoH peer
  # tests and the DNS benchmark
  dnsdist
  python3
  python3-dnslib
  # reference programs the crypto tests compare BLAKE3 and Argon2id with
  b3sum
  argon2
  # load tool of the DNS benchmark
  dnsperf
  # redirector and namespace tools of the transparent-proxy peer tests,
  # and a SOCKS server the inbound benchmark compares against
  redsocks
  nftables
  iproute2
  # turns segmentation offloads off on a lossy benchmark namespace's
  # loopback, so its drop rule drops packets one by one (bench/hysteria)
  ethtool
  v2ray
  # Shadowsocks servers and clients the Shadowsocks peer tests interoperate with
  shadowsocks-libev
  simple-obfs
  # v2ray-plugin's server mode for the ss outbound's plug-in peer tests
  shadowsocks-v2ray-plugin
  # kcptun-client and kcptun-server, the KCP peers of the kcptun tests
  kcptun
  # the Trojan peer tests: its server, SOCKS5 client and forwarder
  trojan
  # the multiplexing peer tests build an echo peer over the reference smux
  # and yamux libraries, offline in GOPATH mode
  golang-go
  golang-github-xtaci-smux-dev
  golang-github-hashicorp-yamux-dev
  # the DNS-over-QUIC and DNS-over-HTTP/3 peer tests build a name server on
  # the reference QUIC, HTTP/3 and DNS libraries, offline in GOPATH mode;
  # the QUIC driver's peer tests a quic-go peer (streams, datagrams, HTTP/3)
  golang-github-lucas-clemente-quic-go-dev
  golang-github-miekg-dns-dev
  # the desktop shell's tests: an X server, a session bus, window tools and
  # the desktop-entry checker
  xvfb
  xauth
  xdotool
  x11-utils
  dbus
  desktop-file-utils
  # TLS servers and clients the TLS engine's peer tests speak with
  gnutls-bin
  # QUIC peers of lib/quic's peer tests: the example client and server of
  # an independent QUIC library
  ngtcp2-client
  ngtcp2-server
  nghttp2-server
  # headless browser that loads a page over our TLS server; its hello is
  # held against our "chrome" shape; it also loads pages over forced QUIC
  # from our HTTP/3 server and the Hysteria2 masquerade
  chromium
  # peers of the stream carriers' tests: WebSocket, HTTP/2 and gRPC in
  # Python (run with /usr/bin/python3), and nghttp
  python3-websockets
  python3-h2
  python3-grpcio
  nghttp2-client
  # HTTP CONNECT proxies the http outbound's peer tests dial through, and the
  # htpasswd tool for squid's Basic login file
  squid
  tinyproxy
  apache2-utils
  # the TUN peer tests ping through the device and measure it
  iputils-ping
  iperf3
  # bench/tun's user-space baseline: a WireGuard tunnel between two namespaces
  wireguard-go
  wireguard-tools
  # XChaCha20-Poly1305 of the WireGuard cookie-reply known answers (tools/)
  python3-nacl
  # the ciphers of the test-only ShadowsocksR server the "ssr" peer tests
  # and the ShadowsocksR benchmark speak with (adapter/outbound/testdata)
  python3-cryptography
  # the ssh outbound's peer tests log in to a private sshd; ssh-keygen and
  # ssh-keyscan make and read its keys
  openssh-server
  openssh-client
)

missing=()
wanted=("${run_packages[@]}")
if [ "$mode" = test ]; then wanted+=("${test_packages[@]}"); fi
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# dante-server's, squid's, tinyproxy's and ngtcp2-server's packages start system daemons on
# install; the tests run their own instances on free ports, so the system ones
# must not hold resources.
units=(danted squid tinyproxy ngtcp2d)
# openssh-server's sshd likewise, but only when this run installed it: a
# machine's own sshd may be how its users reach it.
for p in "${missing[@]}"; do
  if [ "$p" = openssh-server ]; then units+=(ssh); fi
done
if command -v systemctl >/dev/null 2>&1; then
  for unit in "${units[@]}"; do $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true; done
fi
