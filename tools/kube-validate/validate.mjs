// Checks the manifests of deploy/kubernetes/ offline, where no cluster answers kubectl's dry run.
// Three passes over every object:
//   schema  the API's OpenAPI schema as kubernetes-models compiles it (types, enums, integers,
//           required fields, formats), through each model's validate();
//   types   the same objects as TypeScript object literals of the models' interfaces, checked by
//           tsc: this is what finds a field the API does not know (a misspelt `livenesProbe`),
//           which the schema pass lets through;
//   rules   what this deployment relies on and no schema says: selectors that select the pods,
//           named ports that exist, the HPA aimed at the Deployment, the security context, every
//           container's resources, and the stop order (the service's preStop outlasts the proxy's
//           preStop and its drain, hard-stop-after in the proxy's configuration, and the grace
//           period outlasts both).
// Usage: node validate.mjs [--cases] DIR HAPROXY_CFG
//   DIR          the manifests (every *.yaml but kustomization.yaml, whose list must name them all)
//   HAPROXY_CFG  the proxy's configuration, for hard-stop-after
//   --cases      also breaks the manifests in each way of the table below, and fails unless every
//                broken copy is refused for the reason expected
// Exits 0 when all is well, 1 when not (each finding on standard error).
import { readFileSync, readdirSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { join, dirname } from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { parseAllDocuments, parse } from "yaml";
import { desired } from "./desired.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const withCases = args[0] === "--cases";
if (withCases) args.shift();
if (args.length !== 2) {
  console.error("usage: node validate.mjs [--cases] DIR HAPROXY_CFG");
  process.exit(2);
}
const [dir, cfgPath] = args;

// The objects of DIR, each with the file it came from.
function load() {
  const files = readdirSync(dir).filter((f) => f.endsWith(".yaml")).sort();
  const objects = [];
  const problems = [];
  for (const file of files) {
    if (file === "kustomization.yaml") continue;
    for (const d of parseAllDocuments(readFileSync(join(dir, file), "utf8"))) {
      if (d.errors.length) problems.push(`${file}: YAML: ${d.errors[0].message}`);
      const obj = d.toJS();
      if (obj !== null) objects.push({ file, obj });
    }
  }
  if (files.includes("kustomization.yaml")) {
    const listed = (parse(readFileSync(join(dir, "kustomization.yaml"), "utf8")).resources ?? [])
      .slice().sort();
    const present = files.filter((f) => f !== "kustomization.yaml");
    if (JSON.stringify(listed) !== JSON.stringify(present))
      problems.push(`kustomization.yaml: resources ${listed.join(", ")} but the folder holds ` +
        present.join(", "));
  }
  return { objects, problems };
}

// The model of an object's apiVersion and kind: kubernetes-models/<group>/<version>/<Kind>.
const modelPath = (o) => `kubernetes-models/${o.apiVersion}/${o.kind}`;

async function schemaPass(objects) {
  const found = [];
  for (const { file, obj } of objects) {
    if (typeof obj.apiVersion !== "string" || typeof obj.kind !== "string") {
      found.push(`${file}: no apiVersion or kind`);
      continue;
    }
    let Model;
    try {
      Model = (await import(modelPath(obj)))[obj.kind];
    } catch {
      found.push(`${file}: ${obj.apiVersion} ${obj.kind}: not a kind the API has`);
      continue;
    }
    try {
      new Model(obj).validate();
    } catch (e) {
      found.push(`${file}: ${obj.kind}: schema: ${e.message}`);
    }
  }
  return found;
}

// All sets of objects at once through one run of tsc (a run costs seconds): each object becomes a
// typed constant on lines of its own, and each error goes back to the set and file by its line.
function typesPass(sets) {
  const work = mkdtempSync(join(here, ".types-"));
  try {
    const lines = [];
    const owner = [];  // line number (1-based) -> [set index, file]
    const imports = new Map();
    sets.forEach((objects, i) => {
      for (const { file, obj } of objects) {
        if (typeof obj.apiVersion !== "string" || typeof obj.kind !== "string") continue;
        const type = `I${obj.kind}_${obj.apiVersion.replace(/[^A-Za-z0-9]/g, "_")}`;
        imports.set(type, `import type { I${obj.kind} as ${type} } from "${modelPath(obj)}";`);
        const text = `export const o${lines.length}: ${type} = ${JSON.stringify(obj, null, 1)};`;
        for (const l of text.split("\n")) {
          lines.push(l);
          owner.push([i, file, obj.kind]);
        }
      }
    });
    const head = [...imports.values()];
    const source = join(work, "objects.ts");
    writeFileSync(source, [...head, ...lines].join("\n") + "\n");
    let out = "";
    try {
      execFileSync(process.execPath, [join(here, "node_modules/typescript/bin/tsc"), "--noEmit",
        "--strict", "--skipLibCheck", "--module", "nodenext", "--moduleResolution", "nodenext",
        "--target", "es2022", "--pretty", "false", source], { cwd: here, encoding: "utf8" });
    } catch (e) {
      out = `${e.stdout ?? ""}${e.stderr ?? ""}`;
      if (!out.includes("error TS")) throw e;
    }
    const found = sets.map(() => []);
    for (const m of out.matchAll(/objects\.ts\((\d+),\d+\): error (TS\d+: .*)/g)) {
      const line = Number(m[1]) - head.length - 1;
      if (line < 0) throw new Error(`tsc: ${m[0]}`);
      const [i, file, kind] = owner[line];
      found[i].push(`${file}: ${kind}: types: ${m[2]}`);
    }
    if (out && found.every((f) => f.length === 0)) throw new Error(`tsc failed:\n${out}`);
    return found;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// A duration of haproxy's configuration (10s, 500ms, 2m, or milliseconds) in seconds.
function haproxySeconds(text) {
  const m = /^(\d+)(us|ms|s|m|h|d)?$/.exec(text);
  if (!m) return NaN;
  const unit = { us: 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600, d: 86400 }[m[2] ?? "ms"];
  return Number(m[1]) * unit;
}

function selects(selector, labels) {
  const want = selector?.matchLabels ?? {};
  return Object.keys(want).length > 0 &&
    Object.entries(want).every(([k, v]) => labels?.[k] === v) && !selector.matchExpressions;
}

function rulesPass(objects, cfg) {
  const found = [];
  const of = (kind) => objects.filter((o) => o.obj?.kind === kind);
  const [deployment, ...more] = of("Deployment");
  if (!deployment || more.length) return [`one Deployment expected, ${of("Deployment").length} found`];
  const d = deployment.obj;
  const say = (what) => found.push(`${deployment.file}: ${what}`);
  const state = desired(d);
  const pod = desired(state.template);
  const labels = state.template?.metadata?.labels ?? {};
  const containers = pod.containers ?? [];
  const byName = Object.fromEntries(containers.map((c) => [c.name, c]));

  if (!selects(state.selector, labels)) say("the selector does not select the pod template");
  if (state.strategy?.rollingUpdate?.maxUnavailable !== 0)
    say("a rolling update may take a serving pod away first (maxUnavailable is not 0)");
  for (const { file, obj } of of("Service"))
    if (!selects({ matchLabels: desired(obj).selector }, labels))
      found.push(`${file}: the Service selects no pod of the Deployment`);
  for (const { file, obj } of of("PodDisruptionBudget"))
    if (!selects(desired(obj).selector, labels))
      found.push(`${file}: the PodDisruptionBudget selects no pod of the Deployment`);
  for (const { file, obj } of of("HorizontalPodAutoscaler")) {
    const t = desired(obj).scaleTargetRef ?? {};
    if (t.kind !== "Deployment" || t.name !== d.metadata?.name || t.apiVersion !== d.apiVersion)
      found.push(`${file}: the HorizontalPodAutoscaler scales something else than the Deployment`);
  }

  // Named ports: a probe's in its own container (kubelet looks there), the Service's in any.
  const named = (c) => new Set((c.ports ?? []).map((p) => p.name).filter(Boolean));
  for (const c of containers)
    for (const probe of ["livenessProbe", "readinessProbe", "startupProbe"]) {
      const port = c[probe]?.httpGet?.port ?? c[probe]?.tcpSocket?.port;
      if (typeof port === "string" && !named(c).has(port))
        say(`${c.name}: the ${probe}'s port ${port} is not one of the container's`);
    }
  const allNamed = new Set(containers.flatMap((c) => [...named(c)]));
  for (const { file, obj } of of("Service"))
    for (const p of desired(obj).ports ?? [])
      if (typeof p.targetPort === "string" && !allNamed.has(p.targetPort))
        found.push(`${file}: targetPort ${p.targetPort} is no container's port`);

  // What the images already meet, held for the pod: no token, no root, the default filter, and
  // per container no escalation, a read-only root and no capability.
  if (pod.automountServiceAccountToken !== false) say("the service-account token is mounted");
  if (pod.securityContext?.runAsNonRoot !== true) say("runAsNonRoot is not set for the pod");
  for (const c of containers) {
    const s = c.securityContext ?? {};
    const seccomp = s.seccompProfile?.type ?? pod.securityContext?.seccompProfile?.type;
    if (seccomp !== "RuntimeDefault") say(`${c.name}: seccomp profile ${seccomp} not RuntimeDefault`);
    if (s.allowPrivilegeEscalation !== false) say(`${c.name}: privilege escalation allowed`);
    if (s.readOnlyRootFilesystem !== true) say(`${c.name}: the root file system is writable`);
    if (!(s.capabilities?.drop ?? []).includes("ALL")) say(`${c.name}: capabilities not all dropped`);
    if (s.privileged) say(`${c.name}: privileged`);
    const r = c.resources ?? {};
    if (!r.requests?.cpu || !r.requests?.memory || !r.limits?.memory)
      say(`${c.name}: CPU and memory requests and a memory limit wanted`);
  }

  // The stop order: the proxy stops taking connections after its preStop, drains within
  // hard-stop-after, and only then may the service be told (its preStop must be longer still);
  // the grace period must cover the service's preStop, after which it ends at once.
  const service = byName.pricelist;
  const proxy = byName.proxy;
  if (!service || !proxy) return [...found, `${deployment.file}: containers pricelist and proxy wanted`];
  const sleep = (c) => c.lifecycle?.preStop?.sleep?.seconds;
  const hard = /^\s*hard-stop-after\s+(\S+)/m.exec(cfg);
  const drain = hard ? haproxySeconds(hard[1]) : NaN;
  if (!Number.isFinite(drain)) found.push(`${cfgPath}: no hard-stop-after bounds the proxy's drain`);
  if (!Number.isInteger(sleep(proxy))) say("proxy: no preStop sleep before its soft stop");
  if (!Number.isInteger(sleep(service))) say("pricelist: no preStop sleep before its SIGTERM");
  else if (Number.isInteger(sleep(proxy)) && Number.isFinite(drain) &&
           sleep(service) <= sleep(proxy) + drain)
    say(`pricelist: its preStop (${sleep(service)} s) ends before the proxy's preStop and drain ` +
        `(${sleep(proxy)} + ${drain} s): requests in flight would be cut`);
  const grace = pod.terminationGracePeriodSeconds ?? 30;
  if (Number.isInteger(sleep(service)) && grace <= sleep(service))
    say(`terminationGracePeriodSeconds ${grace} does not outlast the service's preStop`);
  return found;
}

// Ways to break the manifests, each with what must be said of it. Each mutates the Deployment
// (or the object of the kind given) of a fresh copy.
const container = (d, name) => desired(desired(d).template).containers.find((c) => c.name === name);
const cases = [
  ["replicas as a string", "Deployment", (d) => { desired(d).replicas = "3"; },
    /schema: .*replicas must be integer/],
  ["a container without its name", "Deployment",
    (d) => { delete container(d, "proxy").name; }, /schema: .*containers\/\d+ must have required property '?name/],
  ["a Deployment without a selector", "Deployment", (d) => { delete desired(d).selector; },
    /schema: .* must have required property '?selector/],
  ["a misspelt field in a container", "Deployment",
    (d) => { const c = container(d, "proxy"); c.livenesProbe = c.livenessProbe; delete c.livenessProbe; },
    /types: .*known properties, and '"?livenesProbe"?' does not exist/],
  ["a misspelt field in the Service", "Service",
    (s) => { const w = desired(s); w.selctor = w.selector; delete w.selector; },
    /types: .*known properties, and '"?selctor"?' does not exist/],
  ["a port number as a word", "Service", (s) => { desired(s).ports[0].port = "eighty"; },
    /schema: .*port must be integer/],
  ["a writable root for the proxy", "Deployment",
    (d) => { container(d, "proxy").securityContext.readOnlyRootFilesystem = false; },
    /proxy: the root file system is writable/],
  ["capabilities kept", "Deployment",
    (d) => { delete container(d, "pricelist").securityContext.capabilities; },
    /pricelist: capabilities not all dropped/],
  ["the token mounted", "Deployment",
    (d) => { desired(desired(d).template).automountServiceAccountToken = true; },
    /service-account token is mounted/],
  ["the service told to stop before the proxy has drained", "Deployment",
    (d) => { container(d, "pricelist").lifecycle.preStop.sleep.seconds = 5; },
    /requests in flight would be cut/],
  ["a grace period shorter than the service's preStop", "Deployment",
    (d) => { desired(desired(d).template).terminationGracePeriodSeconds = 10; },
    /does not outlast the service's preStop/],
  ["the Service aimed at a port nobody names", "Service",
    (s) => { desired(s).ports[0].targetPort = "web"; }, /targetPort web is no container's port/],
  ["the PodDisruptionBudget selecting other pods", "PodDisruptionBudget",
    (p) => { desired(p).selector.matchLabels = { app: "other" }; }, /selects no pod/],
  ["the autoscaler aimed elsewhere", "HorizontalPodAutoscaler",
    (h) => { desired(h).scaleTargetRef.name = "other"; }, /scales something else/],
  ["maxUnavailable above 0", "Deployment",
    (d) => { desired(d).strategy.rollingUpdate.maxUnavailable = 1; }, /maxUnavailable is not 0/],
];

const { objects, problems } = load();
const cfg = readFileSync(cfgPath, "utf8");
const sets = [objects];
if (withCases)
  for (const [, kind, mutate] of cases) {
    const copy = structuredClone(objects);
    const target = copy.find((o) => o.obj?.kind === kind);
    if (!target) throw new Error(`no ${kind} to break`);
    mutate(target.obj);
    sets.push(copy);
  }
const typed = typesPass(sets);
const findings = [];
for (const [i, set] of sets.entries())
  findings.push([...(i === 0 ? problems : []), ...(await schemaPass(set)), ...typed[i],
    ...rulesPass(set, cfg)]);

let bad = 0;
const shipped = findings[0];
for (const f of shipped) console.error(`FAIL ${f}`);
bad += shipped.length;
console.log(`${dir}: ${objects.length} objects (${objects.map((o) => o.obj?.kind).join(", ")}): ` +
  (shipped.length ? `${shipped.length} findings` : "valid (schema, types, rules)"));
for (const [i, [name, , , expect]] of (withCases ? cases : []).entries()) {
  const got = findings[i + 1];
  const hit = got.find((f) => expect.test(f));
  if (hit) {
    console.log(`refused as it must be: ${name}: ${hit}`);
  } else {
    bad++;
    console.error(`FAIL not refused for the reason expected (${expect}): ${name}` +
      (got.length ? `; said instead: ${got.join("; ")}` : "; nothing said"));
  }
}
if (withCases) console.log(`${cases.length - (bad - shipped.length)} of ${cases.length} broken copies refused`);
process.exit(bad ? 1 : 0);
