#!/usr/bin/env bash
# Runs the optimised core under corectl, which plays the user interface:
# it prepares the home directory (run/ in the repository, or $TARVOK_HOME),
# writes an example config.yaml there unless one exists, starts core on a
# free loopback port and sends startLog -> initUlmora -> setupConfig ->
# startListener, then prints every reply and event (the log included) until
# Ctrl-C. core's own standard output goes to <home>/core.log.
# Extra arguments are passed on to corectl as further actions
# (METHOD, METHOD=TEXT or METHOD:JSON); more can be typed while it runs, one
# a line.
set -euo pipefail
cd "$(dirname "$0")/.."
core=build/dev/core/core
corectl=build/dev/tools/corectl/corectl
for bin in "$core" "$corectl"; do
  if [[ ! -x $bin ]]; then
    echo "not built yet: $bin is missing (make run builds it)" >&2
    exit 1
  fi
done

home=${TARVOK_HOME:-$PWD/run}
mkdir -p "$home"
home=$(cd "$home" && pwd)
if [[ ! -e $home/config.yaml ]]; then
  # The DNS server asks the system's first name server (plain UDP).
  upstream=$(awk '/^nameserver/ {print $2; exit}' /etc/resolv.conf 2>/dev/null || true)
  upstream=${upstream:-1.1.1.1}
  cat >"$home/config.yaml" <<YAML
# Example configuration written by make run; edit freely, it is kept.
mixed-port: 7890
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: info

dns:
  enable: true
  listen: 127.0.0.1:1053
  enhanced-mode: redir-host
  default-nameserver:
    - $upstream
  nameserver:
    - $upstream

proxy-groups:
  - name: Proxy
    type: select
    proxies:
      - DIRECT
      - REJECT

rules:
  - DOMAIN-SUFFIX,localhost,DIRECT
  - DOMAIN-KEYWORD,adservice,REJECT
  - MATCH,Proxy
YAML
  echo "wrote the example configuration $home/config.yaml" >&2
fi
# The example's DNS server forwards to what its configuration names.
upstream_now=$(awk '/^  nameserver:/ {getline; sub(/^ *- */, ""); print; exit}' "$home/config.yaml" 2>/dev/null || true)
if [[ -n $upstream_now ]]; then
  echo "DNS server 127.0.0.1:1053 asks the upstream name server $upstream_now (from $home/config.yaml)" >&2
fi

json_string() {  # the argument as a JSON string literal
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

echo "home directory: $home (core's own output: $home/core.log); Ctrl-C ends core" >&2
echo "type further actions, one a line, e.g. getProxies or changeProxy={\"group-name\":\"Proxy\",\"proxy-name\":\"REJECT\"}" >&2
exec "$corectl" --core "$core" --core-output "$home/core.log" --follow --stdin --timeout 5000 \
  startLog \
  "initUlmora={\"home-dir\":$(json_string "$home"),\"version\":1}" \
  'setupConfig={"selected-map":{"Proxy":"DIRECT"}}' \
  startListener \
  "$@"
