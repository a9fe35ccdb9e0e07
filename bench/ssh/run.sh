#!/usr/bin/env bash
# The ssh outbound against OpenSSH's own client, both through one sshd and
# both measured by bench_inbound in one run (throughput, the rate of short
# connections from 64 client threads, idle memory per relayed connection):
#   ssh-D   ssh -D (a SOCKS5 port of OpenSSH's client) -> sshd
#   tarvok  core (mixed port, an "ssh" proxy) -> sshd
# with ssh -D as the baseline. sshd offers one cipher and one MAC that both
# clients speak, so both pay for the same cryptography. Memory is that of the
# client process; the sshd is shared. The sshd runs in a mount namespace
# whose passwd and shadow hold a user of the benchmark's own (the machine's
# accounts stay untouched), so this needs root. Everything listens on
# 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/ssh/run.sh [BUILD_DIR] [bench_inbound flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "$PWD/${1:-build/dev}"
shift || true
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd_bin" ] || { echo "openssh-server is not installed"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (the sshd's accounts live in a mount namespace)"; exit 1; }

bench_start
chmod 755 "$dir"

ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$dir/client_ed25519"
cp "$dir/client_ed25519.pub" "$dir/authorized_keys"
chmod 644 "$dir/authorized_keys"
printf 'root:x:0:0:root:/root:/bin/sh\nsshd:x:100:65534::/run/sshd:/usr/sbin/nologin\nbench:x:4244:4244::%s:/bin/sh\n' \
  "$dir" >"$dir/passwd"
printf 'root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\nbench:*:19000:0:99999:7:::\n' >"$dir/shadow"

sshd_port=$(free_port)
cat >"$dir/sshd_config" <<EOF2
ListenAddress 127.0.0.1:$sshd_port
HostKey $dir/host_ed25519
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys
AllowTcpForwarding yes
MaxSessions 1000
MaxStartups 1000
Ciphers aes128-ctr
MACs hmac-sha2-256
LogLevel ERROR
EOF2
start_server "$dir/sshd.log" "$sshd_port" unshare --mount --propagation private sh -c \
  "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && chmod 755 /run/sshd && \
   mount --bind $dir/passwd /etc/passwd && mount --bind $dir/shadow /etc/shadow && \
   exec $sshd_bin -D -e -f $dir/sshd_config"

d_port=$(free_port)
ssh -F /dev/null -N -D "127.0.0.1:$d_port" -i "$dir/client_ed25519" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -c aes128-ctr -m hmac-sha2-256 \
  -p "$sshd_port" bench@127.0.0.1 >"$dir/ssh-d.log" 2>&1 &
pids+=($!)
ssh_pid=$!
wait_port "$d_port"

t_port=$(free_port)
mkdir -p "$dir/core"
cat >"$dir/core/config.yaml" <<EOF2
mixed-port: $t_port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: hop, type: ssh, server: 127.0.0.1, port: $sshd_port, username: bench,
     private-key: $dir/client_ed25519, host-key: ['$(cut -d' ' -f1,2 "$dir/host_ed25519.pub")']}
rules:
  - MATCH,hop
EOF2
cp "$dir/client_ed25519" "$dir/core/client_ed25519"
sed -i "s|private-key: $dir/client_ed25519|private-key: client_ed25519|" "$dir/core/config.yaml"
core_pid=$(start_core "$dir/core" "$t_port")

"$inbound" "--target=ssh-D=127.0.0.1:$d_port@$ssh_pid" "--target=tarvok=127.0.0.1:$t_port@$core_pid" \
  --baseline=ssh-D --rate-threads=64 "$@"
