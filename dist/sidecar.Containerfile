# The sidecar of dist/pod.yaml: Debian's static busybox and nothing else, so the pod example runs
# offline from local images. Build it with `make image`.
FROM scratch
COPY busybox /bin/busybox
USER 65534:65534
ENTRYPOINT ["/bin/busybox"]
