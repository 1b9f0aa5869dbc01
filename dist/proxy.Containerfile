# The proxy that runs beside the service in a pod (deploy/kubernetes/): Debian's haproxy binary,
# the shared libraries it links and its loader, our configuration, and the list of the Debian
# packages they came from (dist/proxy/packages). No shell, no package manager. Build it with
# `make image` (tools/build-image.sh prepares the context from this machine's installed packages,
# and refuses versions other than the list's).
FROM scratch
COPY rootfs/ /
USER 65534:65534
# haproxy's soft stop: no new connections, the requests in flight answered, then exit (bounded by
# hard-stop-after). SIGTERM would be its hard stop, which cuts them.
STOPSIGNAL SIGUSR1
# -db: in the foreground, as PID 1; it logs to standard output.
ENTRYPOINT ["/usr/sbin/haproxy", "-db", "-f", "/etc/haproxy/haproxy.cfg"]
