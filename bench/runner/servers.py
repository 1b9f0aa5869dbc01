"""The servers: each peer's command line from its config template, building ours, and what a run
records about them (versions, our git revision, the CPU)."""
import re
import shlex
import shutil
import subprocess
from pathlib import Path

from runner.common import BENCH, PEER_PROGRAMS, PORT, ROOT, log, run


class Server:
    """One way to start a server: a name and the command for a scenario's workers and closing."""

    def __init__(self, name, command, version=""):
        self.name, self.command, self.version = name, command, version


def render(template, rundir, name, workers, connections=16384):
    text = (BENCH / "peers" / template).read_text()
    text = text.replace("{{rundir}}", str(rundir)).replace("{{workers}}", str(workers))
    text = text.replace("{{connections}}", str(connections))
    path = rundir / f"{name}-{workers}-{connections}.conf"
    path.write_text(text)
    return path


def version(cmd):
    """The first version number a program prints about itself."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        found = re.search(r"\d+\.\d+(\.\d+)?", p.stdout + p.stderr)
        return found.group(0) if found else "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def make_peers(names, rundir):
    """The peers that can run here; each missing one is named with what would install it."""
    servers = []
    for name in names:
        program, package = PEER_PROGRAMS[name]
        if shutil.which(program) is None:
            log(f"skipping {name}: `{program}` not found (Debian package {package}; "
                f"`tools/deps.sh bench` installs it)")
            continue
        if name == "floor":
            floor = rundir / "floor"
            try:
                run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(floor), str(BENCH / "floor.c")], 120)
            except (subprocess.SubprocessError, OSError) as e:
                log(f"skipping floor: it does not build ({e})")
                continue
            servers.append(Server("floor", lambda w, close, fds=None, f=floor:
                                  [str(f), "-p", str(PORT), "-w", str(w)] + (["-c"] if close else []),
                                  "bench/floor.c"))
        elif name == "nginx":
            # With a lowered descriptor limit, as many connections as descriptors.
            servers.append(Server("nginx", lambda w, close, fds=None: [
                "nginx", "-p", f"{rundir}/", "-e", f"{rundir}/nginx-error.log",
                "-c", str(render("nginx.conf", rundir, "nginx", w,
                                 fds if fds and fds < 16384 else 16384))],
                version(["nginx", "-v"])))
        elif name == "h2o":
            servers.append(Server("h2o", lambda w, close, fds=None: [
                "h2o", "-c", str(render("h2o.conf", rundir, "h2o", w))],
                version(["h2o", "--version"])))
        elif name == "lighttpd":
            # max-worker 0 is one process; 1 would add a supervisor in front of a single worker.
            servers.append(Server("lighttpd", lambda w, close, fds=None: [
                "lighttpd", "-D", "-f", str(render("lighttpd.conf", rundir, "lighttpd",
                                                   w if w > 1 else 0))],
                version(["lighttpd", "-v"])))
        elif name == "node":
            servers.append(Server("node", lambda w, close, fds=None: [
                "node", str(BENCH / "peers" / "node.js"), str(w)],
                version(["node", "--version"])))
    return servers


def build_ours(build_dir, jobs):
    """Builds the release binary; returns its path."""
    default = build_dir is None
    build_dir = (ROOT / "build" / "release") if default else Path(build_dir).resolve()
    configure = ["cmake", "--preset", "release", "-DPRICELIST_TESTS=OFF"]
    build = ["cmake", "--build", "--preset", "release"] if default else ["cmake", "--build", str(build_dir)]
    if not default:
        configure += ["-B", str(build_dir)]
    log(f"building: {shlex.join(configure)} && {shlex.join(build + ['--target', 'pricelist'])}")
    run(configure, 600, cwd=ROOT, stdout=subprocess.DEVNULL)
    run(build + ["--target", "pricelist", "-j", str(jobs)], 1800, cwd=ROOT, stdout=subprocess.DEVNULL)
    return build_dir / "pricelist"


def git_revision():
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return rev + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.SubprocessError):
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "?"
