// The Kubernetes manifests of deploy/kubernetes/, checked offline: every object against the
// Kubernetes schemas (kubernetes-models), with fields the schemas do not know refused as the API
// server's strict field validation refuses them, and the objects against each other and against
// the server (ports, labels, the stop sequence).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { parseAllDocuments } from "yaml";
import { Deployment } from "kubernetes-models/apps/v1";
import { Service } from "kubernetes-models/v1";
import { PodDisruptionBudget } from "kubernetes-models/policy/v1";
import { NetworkPolicy } from "kubernetes-models/networking.k8s.io/v1";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const dir = path.join(root, "deploy/kubernetes");

/** @type {Record<string, any>} */
const models = {
  "apps/v1 Deployment": Deployment,
  "v1 Service": Service,
  "policy/v1 PodDisruptionBudget": PodDisruptionBudget,
  "networking.k8s.io/v1 NetworkPolicy": NetworkPolicy,
};

/**
 * Validates one object against its kind's schema, and refuses fields that the schema never looks
 * at: the schema's validator reads every property it knows by name and iterates over the maps it
 * allows (labels, annotations), so a property neither read nor iterated over is unknown.
 * @param {any} obj
 */
function validateStrict(obj) {
  const Model = models[`${obj.apiVersion} ${obj.kind}`];
  if (!Model) throw new Error(`no schema for ${obj.apiVersion} ${obj.kind}`);
  const data = JSON.parse(JSON.stringify(new Model(obj)));
  /** @type {Map<object, {path: string, read: Set<string>, iterated: boolean}>} */
  const seen = new Map();
  /** @type {(v: any, at: string) => any} */
  const watch = (v, at) => {
    if (v === null || typeof v !== "object") return v;
    if (!seen.has(v)) seen.set(v, { path: at, read: new Set(), iterated: false });
    const rec = /** @type {{path: string, read: Set<string>, iterated: boolean}} */ (seen.get(v));
    return new Proxy(v, {
      get(t, k) {
        if (typeof k === "string") rec.read.add(k);
        return watch(t[/** @type {string} */ (k)], `${at}/${String(k)}`);
      },
      ownKeys(t) {
        rec.iterated = true;
        return Reflect.ownKeys(t);
      },
    });
  };
  Model.prototype.validate.call(watch(data, ""));
  const unknown = [];
  for (const [v, rec] of seen) {
    if (rec.iterated || Array.isArray(v)) continue;
    for (const k of Object.keys(v)) if (!rec.read.has(k)) unknown.push(`${rec.path}/${k}`);
  }
  if (unknown.length) throw new Error(`unknown fields: ${unknown.join(", ")}`);
}

/** Every object of every manifest, with the file it came from. */
function objects() {
  const out = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".yaml")).sort()) {
    for (const doc of parseAllDocuments(readFileSync(path.join(dir, file), "utf8"))) {
      if (doc.errors.length) throw new Error(`${file}: ${doc.errors[0].message}`);
      out.push({ file, obj: doc.toJS() });
    }
  }
  return out;
}

test("every object validates against the Kubernetes schemas", () => {
  const all = objects();
  assert.deepEqual(
    [...new Set(all.map(({ obj }) => obj.kind))].sort(),
    ["Deployment", "NetworkPolicy", "PodDisruptionBudget", "Service"],
  );
  for (const { file, obj } of all) {
    assert.doesNotThrow(() => validateStrict(obj), `${file}: ${obj.kind} ${obj.metadata?.name}`);
  }
});

test("the validation refuses what the API server refuses", () => {
  const deployment = objects().find(({ obj }) => obj.kind === "Deployment")?.obj;
  /** @type {[string, (d: any) => void, RegExp][]} */
  const cases = [
    ["a misspelt field", (d) => (d.spec.replica = 3), /unknown fields: \/spec\/replica/],
    [
      "a misspelt field deep inside",
      (d) => (d.spec.template.spec.containers[0].securityContext.readOnlyRootFileSystem = true),
      /unknown fields: .*securityContext\/readOnlyRootFileSystem/,
    ],
    ["a number as text", (d) => (d.spec.replicas = "3"), /replicas must be integer/],
    ["a missing required field", (d) => delete d.spec.template.spec.containers[0].name, /name/],
    ["an unknown kind", (d) => (d.kind = "Deploy"), /no schema for apps\/v1 Deploy/],
  ];
  assert.doesNotThrow(() => validateStrict(deployment));
  for (const [name, change, error] of cases) {
    const d = structuredClone(deployment);
    change(d);
    assert.throws(() => validateStrict(d), error, name);
  }
});

test("the objects fit each other and the server", () => {
  const all = objects().map(({ obj }) => obj);
  const deployment = all.find((o) => o.kind === "Deployment");
  const pod = deployment.spec.template;
  const labels = pod.metadata.labels;
  const matches = (/** @type {Record<string, string>} */ sel) =>
    Object.entries(sel).every(([k, v]) => labels[k] === v);
  assert.equal(deployment.spec.replicas, 3);
  assert.ok(matches(deployment.spec.selector.matchLabels));

  const [c] = pod.spec.containers;
  assert.equal(pod.spec.containers.length, 1);
  const ports = Object.fromEntries(c.ports.map((/** @type {any} */ p) => [p.name, p.containerPort]));
  // The listeners the arguments name are the container's ports.
  const arg = (/** @type {string} */ flag) => c.args[c.args.indexOf(flag) + 1];
  assert.equal(arg("-addr"), `:${ports.http}`);
  assert.equal(arg("-admin-addr"), `:${ports.admin}`);

  // Confined: read-only root, no privilege escalation, no capabilities, not root.
  assert.equal(c.securityContext.readOnlyRootFilesystem, true);
  assert.equal(c.securityContext.allowPrivilegeEscalation, false);
  assert.deepEqual(c.securityContext.capabilities.drop, ["ALL"]);
  assert.equal(pod.spec.securityContext.runAsNonRoot, true);
  assert.ok(pod.spec.securityContext.runAsUser > 0);
  for (const kind of ["requests", "limits"]) {
    assert.ok(c.resources[kind].cpu && c.resources[kind].memory, `resources.${kind}`);
  }

  // Stopping: the pause before SIGTERM, then the server's drain, both within the grace period.
  const drain = Number(/kDrainPeriod\{(\d+)\}/.exec(readFileSync(path.join(root, "src/serve/serve.cpp"), "utf8"))?.[1]);
  assert.ok(drain > 0, "the drain period in src/serve/serve.cpp");
  const [sleep, seconds] = c.lifecycle.preStop.exec.command;
  assert.equal(sleep, "sleep");
  assert.ok(Number(seconds) >= 3, "the pause lets the endpoint go first");
  assert.ok(pod.spec.terminationGracePeriodSeconds > Number(seconds) + drain);

  // The probes ask the listeners the container has.
  for (const probe of [c.readinessProbe, c.livenessProbe]) {
    assert.ok(probe.httpGet.port in ports, `probe port ${probe.httpGet.port}`);
  }
  assert.equal(c.readinessProbe.httpGet.port, "http");

  // The public Service carries only the public listener; the admin one stays in the cluster and
  // carries Prometheus's scrape annotations for the admin port.
  const services = Object.fromEntries(all.filter((o) => o.kind === "Service").map((o) => [o.metadata.name, o]));
  for (const s of Object.values(services)) {
    assert.ok(matches(s.spec.selector), `${s.metadata.name} selects the pods`);
    for (const p of s.spec.ports) assert.ok(p.targetPort in ports, `${s.metadata.name} port ${p.targetPort}`);
  }
  assert.deepEqual(services.zedorazed.spec.ports.map((/** @type {any} */ p) => p.targetPort), ["http"]);
  const admin = services["zedorazed-admin"];
  assert.equal(admin.spec.type, "ClusterIP");
  assert.deepEqual(admin.spec.ports.map((/** @type {any} */ p) => p.targetPort), ["admin"]);
  assert.equal(admin.metadata.annotations["prometheus.io/scrape"], "true");
  assert.equal(Number(admin.metadata.annotations["prometheus.io/port"]), ports.admin);
  assert.equal(admin.metadata.annotations["prometheus.io/path"], "/metrics");

  // A disruption takes fewer instances than there are.
  const pdb = all.find((o) => o.kind === "PodDisruptionBudget");
  assert.ok(matches(pdb.spec.selector.matchLabels));
  assert.ok(pdb.spec.maxUnavailable >= 1 && pdb.spec.maxUnavailable < deployment.spec.replicas);
});
