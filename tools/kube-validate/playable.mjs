// Writes the Deployment as podman 4.3's `kube play` can run it offline, and prints its probes.
//   node playable.mjs DEPLOYMENT NAME SERVICE_IMAGE PROXY_IMAGE OUT
// The copy is named NAME and uses the two images given; otherwise it is the Deployment as shipped
// except for what podman would do differently from kubelet:
//   ports   podman publishes every containerPort on the host when no hostPort is set, so the
//           replicas collide on the host's port (and the host would listen on every interface);
//           kubelet publishes nothing. They go: the pods' own addresses are reached instead.
//   probes  podman turns a liveness probe into a health check run as `/bin/sh -c "curl ..."`
//           inside the container, which neither image has (and it runs them through systemd
//           timers only), and it ignores readiness probes. They go, and are printed instead, one
//           a line, "KIND CONTAINER PATH PORT" (named ports resolved), for the caller to run from
//           outside the pod as kubelet does.
import { readFileSync, writeFileSync } from "node:fs";
import { parse, stringify } from "yaml";
import { desired } from "./desired.mjs";

const [file, name, serviceImage, proxyImage, out] = process.argv.slice(2);
if (!out) {
  console.error("usage: node playable.mjs DEPLOYMENT NAME SERVICE_IMAGE PROXY_IMAGE OUT");
  process.exit(2);
}
const d = parse(readFileSync(file, "utf8"));
if (d?.kind !== "Deployment") throw new Error(`${file}: not a Deployment`);
d.metadata.name = name;
const images = { pricelist: serviceImage, proxy: proxyImage };
const lines = [];
for (const c of desired(desired(d).template).containers) {
  if (!(c.name in images)) throw new Error(`${file}: a container ${c.name} this check does not know`);
  c.image = images[c.name];
  c.imagePullPolicy = "Never";
  for (const kind of ["readinessProbe", "livenessProbe", "startupProbe"]) {
    const get = c[kind]?.httpGet;
    if (c[kind] && !get) throw new Error(`${c.name}: the ${kind} is not an HTTP GET`);
    if (!get) continue;
    let port = get.port;
    if (typeof port === "string") port = c.ports?.find((p) => p.name === port)?.containerPort;
    if (!Number.isInteger(port)) throw new Error(`${c.name}: the ${kind}'s port is unknown`);
    lines.push(`${kind.replace("Probe", "")} ${c.name} ${get.path} ${port}`);
    delete c[kind];
  }
  delete c.ports;
}
writeFileSync(out, stringify(d));
console.log(lines.join("\n"));
