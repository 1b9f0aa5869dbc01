#!/usr/bin/env bash
# Checks deploy/kubernetes/ as far as a machine without a cluster allows, offline:
#   validate  the manifests against the API's schemas and types and the deployment's own rules
#             (tools/kube-validate/, installed from the npm registry at pinned versions), every
#             broken copy of its table refused, and a broken file refused by the command itself;
#   play      the images built under this run's tag, the Deployment played by `podman kube play`
#             on a bridge network of this run's own (one pod a replica), each pod checked from the
#             host: the listing through the proxy at the pod's address, the probes' endpoints as
#             kubelet would call them, port 8000 closed from outside the pod and open inside it,
#             and each container's user, capabilities, no-new-privileges, seccomp and read-only
#             root as the kernel and podman report them;
#   measure   requests a second through the proxy and to the service directly, in turns inside
#             one pod, and the proxy's memory (figures only: nothing is asserted of them but that
#             every request was answered);
#   health    the service stopped in one pod: that pod's readiness endpoint reports it down
#             within the proxy's checks while the other pods serve; started again, it comes back;
#   stop      with wrk running through the proxy, the containers of one pod stopped in the order
#             the Deployment's preStop sleeps give (the proxy's soft stop on its image's stop
#             signal, then the service), and of another in the opposite order: no request lost
#             in the first, some in the second;
#   down      `podman kube down` leaves no pod, container or volume of the run.
# Everything the run makes carries its own name and is removed on exit. Traffic goes to loopback
# inside the pods and to the pods' addresses on the run's own bridge; nothing listens on the host.
# Usage: tests/ship/check-kube.sh   (as root; BUILD_DIR, default build/static, for the binary;
#        KUBE_BENCH_ROUNDS, default 3, and KUBE_BENCH_SECONDS, default 3, for the measured runs)
set -euo pipefail
cd "$(dirname "$0")/../.."
began=$SECONDS

tools/deps.sh build image kube

dir=${BUILD_DIR:-build/static}
run=kube-$$
image=localhost/pricelist:$run
proxy=localhost/pricelist-proxy:$run
name=pricelist-$run
net=pricelist-$run
seconds=${KUBE_BENCH_SECONDS:-3}
rounds=${KUBE_BENCH_ROUNDS:-3}
validator=build/kube-validate
pause_before=$(podman images -q --filter reference=localhost/podman-pause)
volumes_before=$(podman volume ls -q | sort)
tmp=$(mktemp -d /tmp/check-kube.XXXXXX)

source tests/ship/podman-conf.sh
podman_conf "$tmp"

played=no
cleanup() {
  set +e
  [ "$played" = no ] || podman kube down "$tmp/play.yaml" >/dev/null 2>&1
  podman pod ls -q --filter "name=^$name-pod-" | xargs -r podman pod rm -f -t 0 >/dev/null 2>&1
  podman network rm -f "$net" >/dev/null 2>&1
  podman rmi "$image" "$proxy" >/dev/null 2>&1
  # Podman builds its pod infra image on first use; drop it only if this run made it and no
  # other pod holds it.
  if [ -z "$pause_before" ]; then
    podman images -q --filter reference=localhost/podman-pause | xargs -r podman rmi \
      >/dev/null 2>&1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "check-kube: FAIL: $*" >&2; exit 1; }
pid_of() { podman inspect --format '{{.State.Pid}}' "$1"; }
listing() { [ "$(printf '%s\n' "$1" | sort)" = $'shoes: $50.00\nsocks: $5.00' ]; }
# The HTTP status of a GET, or 000 when nothing answers.
status() { curl -s -m 2 -o /dev/null -w '%{http_code}' "$1" || true; }
# Waits up to 10 s for URL to answer STATUS.
await() {  # await WHAT URL STATUS
  local got=""
  for _ in $(seq 100); do
    got=$(status "$2")
    [ "$got" = "$3" ] && return 0
    sleep 0.1
  done
  fail "$1: $2 answers $got, not $3"
}

echo "== validate: deploy/kubernetes/ (schemas, types, rules; broken copies refused)"
mkdir -p "$validator"
cp tools/kube-validate/package.json tools/kube-validate/package-lock.json \
  tools/kube-validate/validate.mjs tools/kube-validate/playable.mjs tools/kube-validate/desired.mjs \
  "$validator/"
if ! (cd "$validator" && npm ci --no-audit --no-fund --loglevel=error >"$tmp/npm.log" 2>&1); then
  cat "$tmp/npm.log" >&2
  fail "npm ci in $validator"
fi
node "$validator/validate.mjs" --cases deploy/kubernetes dist/proxy/haproxy.cfg
# The command itself refuses a file with a wrong type and one without a required field.
for broken in 's/^  replicas: 3$/  replicas: three/' '/^  selector:$/,/^  strategy:$/{/^  strategy:$/!d}'; do
  rm -rf "$tmp/broken"
  cp -R deploy/kubernetes "$tmp/broken"
  sed -i "$broken" "$tmp/broken/deployment.yaml"
  cmp -s deploy/kubernetes/deployment.yaml "$tmp/broken/deployment.yaml" &&
    fail "could not break deployment.yaml with $broken"
  if node "$validator/validate.mjs" "$tmp/broken" dist/proxy/haproxy.cfg >"$tmp/broken.out" 2>&1; then
    cat "$tmp/broken.out" >&2
    fail "the validator passed deployment.yaml broken by $broken"
  fi
  echo "refused by the command: deployment.yaml broken by $broken: $(grep -m 1 FAIL "$tmp/broken.out")"
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== build: the images under this run's tag ($dir)"
tools/build-image.sh -B "$dir" -t "$image" -s "$proxy" >/dev/null
for i in "$image" "$proxy"; do
  echo "$i: $(podman image inspect --format '{{.Size}}' "$i") bytes"
done

echo "== play: the Deployment, one pod a replica, on the bridge $net"
node "$validator/playable.mjs" deploy/kubernetes/deployment.yaml "$name" "$image" "$proxy" \
  "$tmp/play.yaml" >"$tmp/probes"
replicas=$(awk '$1 == "replicas:" { print $2 }' "$tmp/play.yaml")
[ "$replicas" -ge 2 ] || fail "replicas: $replicas; the checks below need two pods at least"
podman network create "$net" >/dev/null
played=yes
# Podman logs that it cannot add health checks without systemd: there are none left to add.
podman kube play --network "$net" "$tmp/play.yaml" >/dev/null 2>"$tmp/play.err" ||
  { cat "$tmp/play.err" >&2; fail "podman kube play"; }
pods=()
for i in $(seq 0 $((replicas - 1))); do pods+=("$name-pod-$i"); done
[ "$(podman pod ls -q --filter "name=^$name-pod-" | wc -l)" = "$replicas" ] ||
  fail "podman made $(podman pod ls -q --filter "name=^$name-pod-" | wc -l) pods, not $replicas"
declare -A ip netpid
for pod in "${pods[@]}"; do
  infra=$(podman pod inspect --format '{{.InfraContainerID}}' "$pod")
  ip[$pod]=$(podman inspect --format "{{(index .NetworkSettings.Networks \"$net\").IPAddress}}" "$infra")
  netpid[$pod]=$(pid_of "$infra")
  [ -n "${ip[$pod]}" ] || fail "$pod: no address on $net"
done

probes=""
for pod in "${pods[@]}"; do
  a=${ip[$pod]}
  await "$pod: readiness" "http://$a:8080/healthz" 200
  out=$(curl -s -m 2 "http://$a:8080/") || fail "$pod: nothing through the proxy at $a:8080"
  listing "$out" || fail "$pod: through the proxy at $a:8080: $out"
  # Every probe of the Deployment, at the path and port it names, as kubelet calls it.
  while read -r kind container path port; do
    got=$(status "http://$a:$port$path")
    [ "$got" = 200 ] || fail "$pod: the $kind probe of $container (GET $path on $port) answers $got"
    probes+="$kind/$container "
  done <"$tmp/probes"
  # From outside the pod the service's port is closed (refused: curl's 7); inside it, it serves.
  rc=0
  curl -s -m 2 -o /dev/null "http://$a:8000/" || rc=$?
  [ "$rc" = 7 ] || fail "$pod: port 8000 at $a: curl exit $rc, not 7 (connection refused)"
  out=$(nsenter -t "${netpid[$pod]}" -n curl -s -m 2 http://127.0.0.1:8000/) ||
    fail "$pod: the service on 127.0.0.1:8000 inside the pod"
  listing "$out" || fail "$pod: the service inside the pod: $out"
  # The security context as it took effect.
  for c in pricelist proxy; do
    p=$(pid_of "$pod-$c")
    st=/proc/$p/status
    [ "$(awk '/^Uid:/ { print $2 $3 $4 $5 }' "$st")" = 65534655346553465534 ] || fail "$pod-$c: not user 65534"
    [ "$(awk '/^CapEff:/ { print $2 }' "$st")" = 0000000000000000 ] || fail "$pod-$c: capabilities kept"
    [ "$(awk '/^CapBnd:/ { print $2 }' "$st")" = 0000000000000000 ] || fail "$pod-$c: capabilities in the bounding set"
    [ "$(awk '/^NoNewPrivs:/ { print $2 }' "$st")" = 1 ] || fail "$pod-$c: new privileges allowed"
    [ "$(awk '/^Seccomp:/ { print $2 }' "$st")" = 2 ] || fail "$pod-$c: no seccomp filter"
    [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$pod-$c")" = true ] ||
      fail "$pod-$c: the root file system is writable"
    [ ! -e "/proc/$p/root/var/run/secrets/kubernetes.io" ] || fail "$pod-$c: a service-account token"
  done
  echo "$pod at $a: listing through the proxy on 8080; probes ${probes}200; port 8000 refused from" \
    "outside, served inside; both containers user 65534, no capabilities, no new privileges," \
    "seccomp filter, read-only root"
  probes=""
done

# wrk's figures for one run: requests, failures by kind, requests a second.
wrk_field() {  # wrk_field FILE KEY: requests, rps, connect, read, write, timeout, non2xx
  awk -v k="$2" '
    / requests in / { r = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Socket errors:/ { gsub(",", ""); c = $4; rd = $6; w = $8; t = $10 }
    /Non-2xx or 3xx responses:/ { n = $NF }
    END {
      v["requests"] = r; v["rps"] = rps; v["connect"] = c + 0; v["read"] = rd + 0
      v["write"] = w + 0; v["timeout"] = t + 0; v["non2xx"] = n + 0; print v[k]
    }' "$1"
}
# wrk inside a pod's network namespace, bounded by its duration and by timeout; wrk alone in
# the namespace also keeps it alive when the pod's last container stops (podman then stops the
# pod). Around the run, the namespace's count of connection attempts that failed (a SYN answered
# by a reset: the port was closed), so that those are told apart from requests lost.
attempt_fails='/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) k[i] = $i; h = 1 }
  else for (i = 1; i <= NF; i++) if (k[i] == "AttemptFails") print "attempt-fails", $i }'
wrk_in() {  # wrk_in POD OUT SECONDS URL
  nsenter -t "${netpid[$1]}" -n sh -c "awk '$attempt_fails' /proc/net/snmp
    timeout $(($3 + 10)) wrk -t 1 -c 16 -d ${3}s $4; awk '$attempt_fails' /proc/net/snmp" >"$2" 2>&1
}

echo "== measure: through the proxy and direct, in turns, $rounds rounds of ${seconds} s each, inside ${pods[0]}"
m=${pods[0]}
proxy_pid=$(pid_of "$m-proxy")
rss_idle=$(awk '/^VmRSS:/ { print $2 }' "/proc/$proxy_pid/status")
ratios=()
for r in $(seq "$rounds"); do
  for f in via-proxy direct; do
    port=8080
    [ "$f" = direct ] && port=8000
    nsenter -t "${netpid[$m]}" -n timeout $((seconds + 10)) wrk -t 1 -c 64 -d "${seconds}s" \
      "http://127.0.0.1:$port/" >"$tmp/$f" 2>&1
    [ "$(wrk_field "$tmp/$f" non2xx)" = 0 ] && [ "$(wrk_field "$tmp/$f" read)" = 0 ] &&
      [ "$(wrk_field "$tmp/$f" requests)" -gt 0 ] || { cat "$tmp/$f" >&2; fail "measure: $f"; }
  done
  via=$(wrk_field "$tmp/via-proxy" rps)
  direct=$(wrk_field "$tmp/direct" rps)
  ratios+=("$(awk -v a="$via" -v b="$direct" 'BEGIN { printf "%.2f", a / b }')")
  echo "round $r: requests/s through the proxy $via, direct $direct, ratio ${ratios[-1]}"
done
rss_load=$(awk '/^VmHWM:/ { print $2 }' "/proc/$proxy_pid/status")
echo "ratio, median of $rounds rounds: $(printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }') (wrk -t 1 -c 64, keep-alive; $(nproc)" \
  "CPUs shared by wrk, haproxy, the service and whatever else runs; load average" \
  "$load_before at the start)"
echo "proxy memory (VmRSS): $((rss_idle / 1024)).$(((rss_idle % 1024) * 10 / 1024)) MiB idle," \
  "peak $((rss_load / 1024)).$(((rss_load % 1024) * 10 / 1024)) MiB under the load (VmHWM)"

echo "== health: the service stopped in ${pods[1]}"
h=${pods[1]}
podman stop -t 10 "$h-pricelist" >/dev/null
# The proxy checks every second and takes the service out after two misses.
await "$h: readiness with the service stopped" "http://${ip[$h]}:8080/healthz" 503
echo "$h: readiness endpoint 503; the proxy's own liveness: $(status "http://${ip[$h]}:8080/livez")"
[ "$(status "http://${ip[$h]}:8080/livez")" = 200 ] || fail "$h: the proxy's liveness went down too"
for pod in "${pods[@]}"; do
  [ "$pod" = "$h" ] && continue
  [ "$(status "http://${ip[$pod]}:8080/healthz")" = 200 ] || fail "$pod: not ready while $h is down"
  out=$(curl -s -m 2 "http://${ip[$pod]}:8080/") && listing "$out" || fail "$pod: no listing"
  echo "$pod: still ready and serving"
done
podman start "$h-pricelist" >/dev/null
await "$h: readiness with the service started again" "http://${ip[$h]}:8080/healthz" 200
echo "$h: ready again once the service is back"

echo "== stop: wrk through the proxy, the containers stopped in each order"
# Prints the failures of the run in OUT, and the connection attempts refused: answers other than
# 2xx, connections that ended with a request unanswered (read), timeouts, and writes that failed
# on an open connection, that is wrk's write errors less the connection attempts the closed port
# refused (wrk reports a refused connect as a failed write).
lost_in() {  # lost_in OUT
  local before after refused write
  before=$(awk '/^attempt-fails/ { print $2; exit }' "$1")
  after=$(awk '/^attempt-fails/ { v = $2 } END { print v }' "$1")
  refused=$((after - before))
  write=$(wrk_field "$1" write)
  [ "$write" -ge "$refused" ] || refused=$write
  echo $(($(wrk_field "$1" non2xx) + $(wrk_field "$1" read) + $(wrk_field "$1" timeout) +
    write - refused)) "$refused"
}
stop_order() {  # stop_order POD FIRST SECOND: writes "lost refused requests" to $tmp/order
  local pod=$1
  wrk_in "$pod" "$tmp/stop-$pod" 6 http://127.0.0.1:8080/ &
  local w=$!
  sleep 2
  podman stop -t 15 "$pod-$2" >/dev/null
  podman stop -t 15 "$pod-$3" >/dev/null
  wait "$w" || { cat "$tmp/stop-$pod" >&2; fail "$pod: wrk"; }
  echo "$(lost_in "$tmp/stop-$pod") $(wrk_field "$tmp/stop-$pod" requests)" >"$tmp/order"
}
# wrk's failures of a run by kind: a request that timed out and then saw its connection close
# counts under both.
kinds() {  # kinds OUT REFUSED
  echo "answers other than 2xx $(wrk_field "$1" non2xx), unanswered at close $(wrk_field "$1" read)," \
    "timeouts $(wrk_field "$1" timeout), writes failed on open connections" \
    "$(($(wrk_field "$1" write) - $2))"
}
# In a cluster the proxy's preStop gives the endpoints' removal time to reach every node, so no
# new connection comes once it stops listening; here wrk goes on trying, and those attempts are
# refused and counted apart.
# podman stop sends the image's stop signal, as containerd and CRI-O do: SIGUSR1, haproxy's soft
# stop (SIGTERM would be its hard stop).
sig=$(podman inspect --format '{{.Config.StopSignal}}' "${pods[0]}-proxy")
[ "$sig" = 10 ] || fail "the proxy's stop signal is $sig, not SIGUSR1 (10)"
stop_order "${pods[0]}" proxy pricelist
read -r lost refused total <"$tmp/order"
echo "${pods[0]}: proxy stopped first (soft stop on SIGUSR1, exit $(podman inspect --format \
  '{{.State.ExitCode}}' "${pods[0]}-proxy")), then the service: $total requests answered, $lost failures;" \
  "$refused connection attempts refused after the proxy closed its port"
echo "  failures: $(kinds "$tmp/stop-${pods[0]}" "$refused")"
[ "$lost" = 0 ] || { cat "$tmp/stop-${pods[0]}" >&2; fail "${pods[0]}: $lost failures in the right order"; }
s=${pods[$((replicas - 1))]}
stop_order "$s" pricelist proxy
read -r lost_wrong refused total <"$tmp/order"
echo "$s: service stopped first, then the proxy: $total requests answered, $lost_wrong failures;" \
  "$refused connection attempts refused"
echo "  failures: $(kinds "$tmp/stop-$s" "$refused")"
# The same measure must see the losses of the wrong order, or it proves nothing of the right one.
[ "$lost_wrong" -gt 0 ] || { cat "$tmp/stop-$s" >&2; fail "$s: the wrong order lost nothing: the count sees nothing"; }

echo "== down: podman kube down"
podman kube down "$tmp/play.yaml" >/dev/null 2>"$tmp/down.err" || { cat "$tmp/down.err" >&2; fail "podman kube down"; }
played=no
left=$(podman pod ls -q --filter "name=^$name-pod-"; podman ps -aq --filter "name=^$name-pod-")
[ -z "$left" ] || fail "left after kube down: $left"
[ "$(podman volume ls -q | sort)" = "$volumes_before" ] || fail "volumes left after kube down"
echo "no pod, container or volume left"

echo "check-kube: OK ($replicas pods; $((SECONDS - began)) s)"
