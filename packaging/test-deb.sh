#!/usr/bin/env bash
# Checks a built package: its files and conffiles, its maintainer scripts,
# its systemd unit, and that the binary it carries starts, answers and stops
# cleanly. Usage: test-deb.sh PACKAGE.deb VERSION
set -euo pipefail

deb=$1
version=$2
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "test-deb: FAILED: $*" >&2
  exit 1
}
ok() { echo "test-deb: ok - $*"; }

# Files: exactly what the unit needs, with their modes.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
want=$(printf '%s\n' \
  "-rw------- root/root ./etc/default/stowly" \
  "-rw-r--r-- root/root ./lib/systemd/system/stowly.service" \
  "-rwxr-xr-x root/root ./usr/bin/stowly")
[ "$files" = "$want" ] || fail "file list differs:"$'\n'"$files"$'\n'"expected:"$'\n'"$want"
ok "file list"

[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/stowly" ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
[ "$(dpkg-deb -f "$deb" Package)" = stowly ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), expected $version"
[[ ", $(dpkg-deb -f "$deb" Depends)," == *", adduser,"* ]] || fail "postinst needs adduser: $(dpkg-deb -f "$deb" Depends)"
ok "conffiles and control fields"

dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script: syntax"
done
grep -q 'adduser --system --group --home /var/lib/stowly --no-create-home' "$tmp/control/postinst" ||
  fail "postinst does not create the system user"
ok "maintainer scripts"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/stowly.service
# The unit starts the packaged binary and reads the packaged settings file.
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$exec_start" = /usr/bin/stowly ] && [ -x "$root$exec_start" ] || fail "ExecStart=$exec_start is not the packaged binary"
[ "$env_file" = /etc/default/stowly ] && [ -f "$root$env_file" ] || fail "EnvironmentFile=$env_file is not the packaged one"

# systemd-analyze checks the unit against the unpacked tree. A probe unit
# first tells whether it can work here at all.
probe=$tmp/probe
mkdir -p "$probe/lib/systemd/system"
printf '#!/bin/sh\n' >"$probe/probe" && chmod +x "$probe/probe"
printf '[Service]\nExecStart=/probe\n' >"$probe/lib/systemd/system/probe.service"
verify() { systemd-analyze verify --recursive-errors=no --man=no --root="$1" "/lib/systemd/system/$2" 2>&1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "test-deb: skipped - systemd-analyze is not installed, the unit is not verified"
elif ! why=$(verify "$probe" probe.service); then
  echo "test-deb: skipped - systemd-analyze cannot verify units here, the unit is not verified: $why"
else
  out=$(verify "$root" stowly.service) || fail "systemd-analyze verify:"$'\n'"$out"
  [ -z "$out" ] || fail "systemd-analyze verify warns:"$'\n'"$out"
  # Exposure as systemd rates it, 0 (locked down) to 10: the hardening
  # stays where it is.
  exposure=$(systemd-analyze security --offline=yes --threshold=20 --root="$root" /lib/systemd/system/stowly.service |
    tail -n 1) || fail "exposure above 2.0: $exposure"
  ok "unit verified; ${exposure#→ }"
fi

# The unpacked binary, in a clean environment and an empty working folder.
[ "$("$root/usr/bin/stowly" --version)" = "stowly $version" ] || fail "--version: $("$root/usr/bin/stowly" --version)"
mkdir "$tmp/work"
mkfifo "$tmp/log"
(cd "$tmp/work" && exec env -i PATH=/usr/bin:/bin "$root/usr/bin/stowly" --listen 127.0.0.1:0 --data "$tmp/data" \
  2>"$tmp/log" >/dev/null) &
pid=$!
exec 3<"$tmp/log"
port=""
while IFS= read -r -t 30 line <&3; do
  echo "$line" >>"$tmp/stderr"
  if [[ $line =~ 服务监听地址：127\.0\.0\.1:([0-9]+) ]]; then
    port=${BASH_REMATCH[1]}
    break
  fi
done
[ -n "$port" ] || fail "no listening line within 30 s:"$'\n'"$(cat "$tmp/stderr" 2>/dev/null)"
curl -fsS "http://127.0.0.1:$port/" | grep -qi '<html' || fail "the front page is not served"
code=$(curl -fsS -F text=from-the-package -F expire_value=1 -F expire_style=day "http://127.0.0.1:$port/share/text/" |
  sed -n 's/.*"code":"\([^"]*\)".*/\1/p')
[ -n "$code" ] || fail "a text share was refused"
curl -fsS "http://127.0.0.1:$port/share/select/?code=$code" | grep -q from-the-package || fail "the text is not picked up"
[ "$(stat -c %a "$tmp/data/admin_password.txt")" = 600 ] || fail "no generated password file in the data folder"
[ -z "$(ls -A "$tmp/work")" ] || fail "the working folder got: $(ls -A "$tmp/work")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
cat <&3 >>"$tmp/stderr"
[ "$status" = 0 ] || fail "exit status $status after SIGTERM:"$'\n'"$(cat "$tmp/stderr")"
ok "the unpacked binary served a share on port $port and stopped on SIGTERM with 0"
echo "test-deb: all checks passed for $(basename "$deb")"
