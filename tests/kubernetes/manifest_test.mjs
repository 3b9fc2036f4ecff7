// Offline checks of the Kubernetes manifests, taken together as objects of
// one namespace (the error backend's reads the other's claim); no cluster is
// needed.
//
// 1. Schema: every object is type-checked by the TypeScript compiler against
//    the Kubernetes API types (kubernetes-types, made from the API's OpenAPI
//    schema, v1.30): an unknown or misspelt field, a wrong type or a missing
//    required field is an error.
// 2. What this service needs of them: the image that `make image` names, run
//    with no shell; probes by `maintenancectl probe`; every container with a
//    read-only root, no capabilities and no privilege escalation; a grace
//    period that covers the preStop sleep and the 30 s the service takes to
//    finish its requests; a writable TMPDIR beside a read-only root in update
//    mode; the token from a Secret, never written in the manifest; Services
//    that reach a pod's port, of one Deployment each; no two objects of one
//    name; no service account token in the pods; a storage class named for
//    the shared claim; serving replicas spread over nodes and a disruption
//    budget that lets a drain go on but keeps one up; the update pod
//    reachable only from pods labelled as uploaders; NO_COLOR in every
//    container; the pages' pods annotated for Prometheus, on the port where
//    MAINTENANCE_METRICS serves, and a comment on the access log.
// 3. The error backend: a Deployment with MAINTENANCE_ERROR_BACKEND=on, never
//    in update mode, probed on /healthz (`probe --health`); its Service, the
//    one that the controller's --default-backend-service flag in the
//    manifest's comments names; the controller's ConfigMap with
//    custom-http-errors, a list of error statuses, and no other key.
//
//   node manifest_test.mjs <image name> <node_modules> <work folder> <manifest>...
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [wantImage, modules, work, ...manifestPaths] = process.argv.slice(2);
const require = createRequire(path.join(modules, "noop.js"));
const YAML = require("yaml");
const ts = require("typescript");

const failures = [];
const fail = (where, message) => failures.push(`${where}: ${message}`);

// The documents, with duplicate keys and anchors checked by the parser; each
// object remembers its file.
const objects = [];
const fileOf = new Map();
const texts = new Map();  // file name -> its text
for (const manifestPath of manifestPaths) {
  const file = path.basename(manifestPath);
  const text = fs.readFileSync(manifestPath, "utf8");
  texts.set(file, text);
  for (const [i, doc] of YAML.parseAllDocuments(text).entries()) {
    for (const error of doc.errors) fail(`${file}, document ${i + 1}`, error.message);
    const object = doc.toJS({ maxAliasCount: 100 });
    if (object === null) continue;
    objects.push(object);
    fileOf.set(object, file);
  }
}
if (objects.length === 0) fail("manifests", "no objects");
const nameOf = (o) => `${fileOf.get(o) ?? "?"}: ${o?.kind ?? "?"} ${o?.metadata?.name ?? "?"}`;

// Applied to one namespace, two objects of one kind and name are one.
const seen = new Map();
for (const o of objects) {
  const key = `${o.kind}/${o.metadata?.namespace ?? ""}/${o.metadata?.name}`;
  if (seen.has(key)) fail(nameOf(o), `the same object as ${nameOf(seen.get(key))}`);
  seen.set(key, o);
}

// 1. Schema.
const types = {
  "v1/PersistentVolumeClaim": ["kubernetes-types/core/v1", "PersistentVolumeClaim"],
  "v1/Service": ["kubernetes-types/core/v1", "Service"],
  "v1/Secret": ["kubernetes-types/core/v1", "Secret"],
  "v1/ConfigMap": ["kubernetes-types/core/v1", "ConfigMap"],
  "apps/v1/Deployment": ["kubernetes-types/apps/v1", "Deployment"],
  "policy/v1/PodDisruptionBudget": ["kubernetes-types/policy/v1", "PodDisruptionBudget"],
  "networking.k8s.io/v1/NetworkPolicy": ["kubernetes-types/networking/v1", "NetworkPolicy"],
};
let source = "";
const ranges = [];  // [first line, last line, object name]
for (const [i, object] of objects.entries()) {
  const type = types[`${object.apiVersion}/${object.kind}`];
  if (!type) {
    fail(nameOf(object), `no schema here for ${object.apiVersion} ${object.kind}`);
    continue;
  }
  const first = source.split("\n").length;
  source += `import type { ${type[1]} as T${i} } from "${type[0]}";\n`;
  source += `export const o${i}: T${i} = ${JSON.stringify(object, null, 2)};\n`;
  ranges.push([first, source.split("\n").length, nameOf(object)]);
}
fs.mkdirSync(work, { recursive: true });
const sourceFile = path.join(work, "manifest.ts");
fs.writeFileSync(sourceFile, source);
const program = ts.createProgram([sourceFile], {
  strict: true,
  noEmit: true,
  types: [],
  moduleResolution: ts.ModuleResolutionKind.Node10,
  module: ts.ModuleKind.ESNext,
  target: ts.ScriptTarget.ES2022,
  typeRoots: [],
  baseUrl: work,
  paths: { "kubernetes-types/*": [path.join(modules, "kubernetes-types", "*")] },
});
for (const d of ts.getPreEmitDiagnostics(program)) {
  const text = ts.flattenDiagnosticMessageText(d.messageText, " ");
  if (!d.file) {
    fail("schema", text);
    continue;
  }
  const line = d.file.getLineAndCharacterOfPosition(d.start).line + 1;
  const range = ranges.find(([from, to]) => line >= from && line <= to);
  fail(range ? range[2] : `manifest.ts:${line}`, text);
}

// 2. What this service needs.
const programs = ["/usr/bin/maintenance", "/usr/bin/maintenancectl"];
const probeCommand = [programs[1], "probe", "--server", "http://127.0.0.1:8000"];
const deployments = objects.filter((o) => o.kind === "Deployment");
const envOf = (c) => new Map((c.env ?? []).map((e) => [e.name, e]));
// The service's own container runs the mode when its variable says "on".
const isErrorBackend = (d) => (d.spec?.template?.spec?.containers ?? []).some(
    (c) => envOf(c).get("MAINTENANCE_ERROR_BACKEND")?.value === "on");
if (deployments.length === 0) fail("manifest", "no Deployment");
for (const d of deployments) {
  const where = nameOf(d);
  const pod = d.spec?.template?.spec ?? {};
  const security = pod.securityContext ?? {};
  if (security.runAsNonRoot !== true || !Number.isInteger(security.runAsUser) ||
      security.runAsUser === 0 || !Number.isInteger(security.runAsGroup)) {
    fail(where, "the pod must run as a numeric non-root user and group (the image has no user names)");
  }
  const podLabels = d.spec?.template?.metadata?.labels ?? {};
  const volumes = new Map((pod.volumes ?? []).map((v) => [v.name, v]));
  const all = [...(pod.initContainers ?? []), ...(pod.containers ?? [])];
  for (const c of all) {
    const at = `${where}, container ${c.name}`;
    if (c.image !== wantImage) fail(at, `image ${c.image}, not ${wantImage} as make image names it`);
    if (c.imagePullPolicy !== "IfNotPresent" && c.imagePullPolicy !== "Never") {
      fail(at, "imagePullPolicy must be IfNotPresent or Never: the image is loaded, not pulled");
    }
    // The image has no shell: every program run in it is one of its own.
    const runs = [c.command, c.lifecycle?.preStop?.exec?.command, c.lifecycle?.postStart?.exec?.command,
                  c.readinessProbe?.exec?.command, c.livenessProbe?.exec?.command,
                  c.startupProbe?.exec?.command];
    for (const command of runs) {
      if (command && !programs.includes(command[0])) fail(at, `runs ${command[0]}, which the image lacks`);
    }
    for (const mount of c.volumeMounts ?? []) {
      if (!volumes.has(mount.name)) fail(at, `mounts the undeclared volume ${mount.name}`);
    }
    const restricted = c.securityContext ?? {};
    if (restricted.readOnlyRootFilesystem !== true || restricted.allowPrivilegeEscalation !== false ||
        !(restricted.capabilities?.drop ?? []).includes("ALL")) {
      fail(at, "it must run with a read-only root, no privilege escalation and every capability dropped");
    }
    const env = envOf(c);
    const args = c.args ?? [];
    const token = args.indexOf("--token");
    if (token >= 0) {
      const reference = /^\$\(([A-Za-z_][A-Za-z0-9_]*)\)$/.exec(args[token + 1] ?? "");
      if (!reference || !env.get(reference[1])?.valueFrom?.secretKeyRef) {
        fail(at, "the token must come from a Secret through an environment variable, as $(NAME)");
      }
    }
    if (args.includes("--update") && c.securityContext?.readOnlyRootFilesystem) {
      // A page over 32 MiB is received into TMPDIR, which must be writable.
      const tmp = env.get("TMPDIR")?.value;
      const writable = (c.volumeMounts ?? []).some(
          (m) => !m.readOnly && tmp && (tmp === m.mountPath || tmp.startsWith(m.mountPath + "/")));
      if (!writable) fail(at, `TMPDIR ${tmp ?? "(unset)"} is on no writable volume, and the root is read-only`);
    }
  }
  for (const c of pod.containers ?? []) {
    const at = `${where}, container ${c.name}`;
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      const command = c[probe]?.exec?.command ?? [];
      if (probeCommand.some((word, i) => command[i] !== word)) {
        fail(at, `${probe} must run ${probeCommand.join(" ")}`);
      }
      // The mode answers / without a code with its 404 page; /healthz with 200.
      if (isErrorBackend(d) && !command.includes("--health")) {
        fail(at, `${probe} must ask for /healthz (probe --health): in the mode / is the 404 page`);
      }
    }
    const sleep = c.lifecycle?.preStop?.sleep?.seconds ?? 0;
    const grace = pod.terminationGracePeriodSeconds ?? 30;
    if (grace < sleep + 30 + 1) {
      fail(at, `terminationGracePeriodSeconds ${grace} does not cover the preStop sleep (${sleep} s) ` +
               "and the 30 s that the service takes to finish its requests");
    }
  }
  for (const s of objects.filter((o) => o.kind === "Service")) {
    const selector = s.spec?.selector ?? {};
    if (!Object.entries(selector).every(([k, v]) => podLabels[k] === v)) continue;
    const ports = (pod.containers ?? []).flatMap((c) => c.ports ?? []);
    for (const p of s.spec?.ports ?? []) {
      const found = ports.some((cp) => cp.name === p.targetPort || cp.containerPort === p.targetPort);
      if (!found) fail(nameOf(s), `targetPort ${p.targetPort} is no port of ${where}`);
    }
  }
}
for (const s of objects.filter((o) => o.kind === "Service")) {
  const selector = s.spec?.selector ?? {};
  const reached = deployments.filter((d) => Object.entries(selector).every(
      ([k, v]) => d.spec?.template?.metadata?.labels?.[k] === v));
  if (reached.length === 0) fail(nameOf(s), "its selector matches no Deployment's pods");
  // Pods of two Deployments behind one Service would answer in two ways.
  if (reached.length > 1) {
    fail(nameOf(s), `its selector matches the pods of ${reached.map(nameOf).join(" and ")}`);
  }
}

// A label selector, of matchLabels only, against a pod's labels.
const selects = (selector, labels, where) => {
  if (selector?.matchExpressions) fail(where, "this check reads matchLabels only");
  const wanted = Object.entries(selector?.matchLabels ?? {});
  return wanted.length > 0 && wanted.every(([k, v]) => labels?.[k] === v);
};
const podLabelsOf = (d) => d.spec?.template?.metadata?.labels ?? {};
// Update mode, by its long option or by -u, alone or among joined letters.
const updates = (args) => args.some((a) => a === "--update" || /^-[a-z]*u/.test(a));
const isUpdate = (d) => (d.spec?.template?.spec?.containers ?? []).some((c) => updates(c.args ?? []));
// The error backends serve as the others do: spread, budgeted, two replicas.
const serving = deployments.filter((d) => !isUpdate(d));
const updating = deployments.filter(isUpdate);
const errorBackends = deployments.filter(isErrorBackend);
if (serving.filter((d) => !isErrorBackend(d)).length === 0) fail("manifests", "no serving Deployment");
if (updating.length === 0) fail("manifests", "no update Deployment");
if (errorBackends.length === 0) fail("manifests", "no error backend Deployment (MAINTENANCE_ERROR_BACKEND=on)");

for (const d of deployments) {
  // The service never talks to the API: no token for anyone who gets in.
  if (d.spec?.template?.spec?.automountServiceAccountToken !== false) {
    fail(nameOf(d), "automountServiceAccountToken must be false");
  }
}

// The shared claim: left without a class, it goes to the cluster's default,
// often of ReadWriteOnce volumes only.
for (const c of objects.filter((o) => o.kind === "PersistentVolumeClaim")) {
  if ((c.spec?.accessModes ?? []).includes("ReadWriteMany") &&
      (typeof c.spec?.storageClassName !== "string" || c.spec.storageClassName === "")) {
    fail(nameOf(c), "storageClassName must name a ReadWriteMany class (or its placeholder)");
  }
}

// Serving replicas: spread over nodes, and a drain takes one at a time.
const percentOf = (value, replicas) => typeof value === "string" && value.endsWith("%")
  ? Math.ceil((parseInt(value, 10) * replicas) / 100) : value;
for (const d of serving) {
  const where = nameOf(d);
  const labels = podLabelsOf(d);
  const replicas = d.spec?.replicas ?? 1;
  const others = deployments.filter((o) => o !== d).map(podLabelsOf);
  const ownPods = (selector, at) => selects(selector, labels, at) &&
    !others.some((l) => selects(selector, l, at));
  const spread = (d.spec?.template?.spec?.topologySpreadConstraints ?? []).filter(
      (t) => t.topologyKey === "kubernetes.io/hostname" && ownPods(t.labelSelector, where));
  if (spread.length === 0) {
    fail(where, "no topology spread over kubernetes.io/hostname that selects its own pods (and only those)");
  }
  if (replicas < 2) fail(where, `${replicas} replica: a drain or a lost node stops the service`);
  const budgets = objects.filter((o) => o.kind === "PodDisruptionBudget" &&
                                        selects(o.spec?.selector, labels, nameOf(o)));
  if (budgets.length !== 1) fail(where, `${budgets.length} PodDisruptionBudgets select its pods, not 1`);
  for (const b of budgets) {
    if (!ownPods(b.spec?.selector, nameOf(b))) fail(nameOf(b), "it selects the pods of another Deployment too");
    const min = b.spec?.minAvailable, max = b.spec?.maxUnavailable;
    const disruptions = min !== undefined ? replicas - percentOf(min, replicas) : percentOf(max, replicas);
    const kept = replicas - disruptions;
    if (!(Number.isInteger(disruptions) && disruptions >= 1 && kept >= 1)) {
      fail(nameOf(b), `with ${replicas} replicas it allows ${disruptions} evictions at once: ` +
                      "a drain needs at least 1, and at least 1 pod must stay");
    }
  }
}

// The update pod: reached only from pods labelled as uploaders, on its port.
const uploader = "maintenance-uploader";
for (const d of updating) {
  const where = nameOf(d);
  const labels = podLabelsOf(d);
  const ports = (d.spec?.template?.spec?.containers ?? []).flatMap((c) => c.ports ?? []);
  const policies = objects.filter((o) => o.kind === "NetworkPolicy" &&
    selects(o.spec?.podSelector, labels, nameOf(o)) &&
    (o.spec?.policyTypes ?? ["Ingress"]).includes("Ingress"));
  if (policies.length === 0) fail(where, "no NetworkPolicy limits who reaches its pods");
  for (const p of policies) {
    const at = nameOf(p);
    const rules = p.spec?.ingress ?? [];
    if (rules.length === 0) fail(at, "it lets no uploader in");
    for (const rule of rules) {
      const peers = rule.from ?? [];
      if (peers.length === 0 || !peers.every((peer) => !peer.ipBlock && !peer.namespaceSelector &&
                                                       peer.podSelector?.matchLabels?.[uploader] === "true")) {
        fail(at, `every rule must let in only pods labelled ${uploader}: "true"`);
      }
      const allowed = rule.ports ?? [];
      if (allowed.length === 0 || !allowed.every((a) => ports.some(
          (cp) => cp.name === a.port || cp.containerPort === a.port))) {
        fail(at, "every rule must name the update pod's port, and only it");
      }
    }
  }
  for (const s of serving) {
    for (const p of policies) {
      if (selects(p.spec?.podSelector, podLabelsOf(s), nameOf(p))) {
        fail(nameOf(p), `it selects the pods of ${nameOf(s)}, which the proxies must reach`);
      }
    }
  }
}

// Logs and metrics. Container logs keep colour sequences as they come, so
// every container of the service turns them off. The pages' Deployment is
// scraped: its pod annotations name a port and path on which the service
// itself serves the metrics, as MAINTENANCE_METRICS says.
for (const d of deployments) {
  for (const c of d.spec?.template?.spec?.containers ?? []) {
    if (!envOf(c).get("NO_COLOR")?.value) {
      fail(`${nameOf(d)}, container ${c.name}`, "NO_COLOR must be set and not empty");
    }
  }
}
const scraped = (d) => d.spec?.template?.metadata?.annotations?.["prometheus.io/scrape"] === "true";
for (const d of serving.filter((d) => !isErrorBackend(d))) {
  if (!scraped(d)) fail(nameOf(d), 'its pods lack the annotation prometheus.io/scrape: "true"');
}
for (const d of deployments.filter(scraped)) {
  const where = nameOf(d);
  const annotations = d.spec.template.metadata.annotations;
  const port = annotations["prometheus.io/port"];
  if (annotations["prometheus.io/path"] !== "/metrics") {
    fail(where, `prometheus.io/path ${annotations["prometheus.io/path"]}, not /metrics`);
  }
  if (typeof port !== "string" || !/^[0-9]+$/.test(port)) {
    fail(where, `prometheus.io/port must be a port number as a string, not ${JSON.stringify(port)}`);
    continue;
  }
  const serves = (d.spec.template.spec.containers ?? []).filter((c) => {
    const address = envOf(c).get("MAINTENANCE_METRICS")?.value ?? "";
    return address.endsWith(`:${port}`) && !address.startsWith("127.") && !address.startsWith("[::1]") &&
           !address.startsWith("localhost") &&
           (c.ports ?? []).some((p) => p.containerPort === Number(port));
  });
  if (serves.length !== 1) {
    fail(where, `prometheus.io/port ${port}: no container serves its metrics there on a pod address ` +
                "(MAINTENANCE_METRICS) and declares it among its ports");
  }
}
if (!/MAINTENANCE_ACCESS_LOG/.test(texts.get("kubernetes.yaml") ?? "")) {
  fail("kubernetes.yaml", "it does not say how to turn the access log on (MAINTENANCE_ACCESS_LOG)");
}

// 3. The error backend.
for (const d of errorBackends) {
  const where = nameOf(d);
  for (const c of d.spec?.template?.spec?.containers ?? []) {
    const args = [...(c.command ?? []), ...(c.args ?? [])];
    // The service refuses the mode with update mode; a token means uploads.
    if (updates(args) || args.includes("--token") || args.some((a) => /^-[a-z]*t/.test(a))) {
      fail(`${where}, container ${c.name}`, "the error backend must not run in update mode");
    }
    const retry = envOf(c).get("MAINTENANCE_RETRY_AFTER");
    if (retry && !/^[0-9]+$/.test(retry.value ?? "")) {
      fail(`${where}, container ${c.name}`, "MAINTENANCE_RETRY_AFTER must be whole seconds");
    }
  }
}
// Every file that runs the mode names its Service in the controller's flag.
const flag = /--default-backend-service=(\S+)\/([a-z0-9.-]+)/g;
for (const [file, text] of texts) {
  const own = errorBackends.filter((d) => fileOf.get(d) === file);
  if (own.length === 0) continue;
  const named = [...text.matchAll(flag)].map((m) => m[2]);
  if (named.length === 0) fail(file, "no comment gives the controller's --default-backend-service=<namespace>/<service>");
  for (const name of named) {
    const service = objects.find((o) => o.kind === "Service" && o.metadata?.name === name);
    const selector = service?.spec?.selector ?? {};
    const reaches = service && own.some((d) => Object.entries(selector).every(
        ([k, v]) => d.spec?.template?.metadata?.labels?.[k] === v));
    if (!reaches) fail(file, `--default-backend-service names ${name}, no Service of its error backend's pods`);
  }
  // The controller's ConfigMap: the statuses it sends to the error backend.
  const settings = objects.filter((o) => fileOf.get(o) === file && o.kind === "ConfigMap" &&
                                         o.data?.["custom-http-errors"] !== undefined);
  if (settings.length !== 1) fail(file, `${settings.length} ConfigMaps set custom-http-errors, not 1`);
  for (const m of settings) {
    const codes = String(m.data["custom-http-errors"]).split(",");
    if (!codes.every((code) => /^[45][0-9][0-9]$/.test(code)) || !codes.includes("503")) {
      fail(nameOf(m), `custom-http-errors "${m.data["custom-http-errors"]}" must list error statuses, 503 among them`);
    }
    const others = Object.keys(m.data).filter((k) => k !== "custom-http-errors");
    if (others.length > 0) fail(nameOf(m), `it would set the controller's ${others.join(", ")} too`);
  }
}

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL: ${f}`);
  process.exit(1);
}
console.log(`kubernetes manifests: ${objects.length} objects (${objects.map(nameOf).join(", ")}) ` +
            "match the Kubernetes v1.30 API types and what the service needs");
