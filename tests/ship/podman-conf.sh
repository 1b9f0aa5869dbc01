# Sourced by the checks that run podman. podman_conf DIR writes DIR/containers.conf and points
# podman at it: podman's defaults raise the containers' open-file and process limits above what
# the caller has, which fails without CAP_SYS_RESOURCE (runc cannot raise them, as in some CI
# sandboxes), so ask for no more than we have; runc and cgroupfs work with or without systemd as
# init. It is the only file podman then reads, so no infra image is named: podman 4.3 builds its
# pod infra image here from catatonit (localhost/podman-pause), where a named one would be pulled.
podman_conf() {
  local hard
  hard=$(ulimit -Hn)
  cat >"$1/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$hard:$hard", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
CONF
  export CONTAINERS_CONF=$1/containers.conf
}
