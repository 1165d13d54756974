// Builds the browser files that go into the asset archive:
//   ../assets/web/index.html      the landing page (page/index.html with the link settings filled in)
//   ../assets/web/1/zedorazed.js  the documentation app: src/main.js and its imports as one strict-mode function
//                                 whose result, { App }, is the only global, zedorazed
//   ../assets/web/1/index.html    the app page (page/app.html), loading the script with its version token
// Run from anywhere: node web/build.mjs.
import * as esbuild from 'esbuild';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { links } from './src/settings.js';

const web = dirname(fileURLToPath(import.meta.url));
const out = join(web, '..', 'assets', 'web');

/** The source repository's address for the "zedorazed code" link: the git remote's URL, else the landing page. */
export function codeURL() {
  let remote = '';
  try {
    remote = execFileSync('git', ['remote', 'get-url', 'origin'], { cwd: web, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return links.code;
  }
  return browsableURL(remote) || links.code;
}

/**
 * A git remote as a link a browser can follow: http(s) URLs lose any user name or password, "git@host:path"
 * becomes "https://host/path"; anything else gives "".
 * @param {string} remote
 */
export function browsableURL(remote) {
  const scp = /^[\w.-]+@([\w.-]+):(?!\/)(.+?)(?:\.git)?$/.exec(remote);
  if (scp) return `https://${scp[1]}/${scp[2]}`;
  if (!/^https?:\/\//.test(remote)) return '';
  const u = new URL(remote);
  u.username = '';
  u.password = '';
  return u.href.replace(/\.git$/, '');
}

/** @param {string} s */
function escapeHTML(s) {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/**
 * Replaces each {{name}} in a page template; a name without a value is an error.
 * @param {string} template
 * @param {Record<string, string>} values
 */
export function fillTemplate(template, values) {
  return template.replace(/\{\{(\w+)\}\}/g, (_, name) => {
    if (!(name in values)) throw new Error(`page template: no value for {{${name}}}`);
    return escapeHTML(values[name]);
  });
}

/**
 * Bundles src/main.js into one function expression assigned to the global zedorazed. esbuild writes an ES
 * module, whose single export statement becomes the function's return value, so that the global holds
 * exactly the member App.
 * @param {string} code the URL of the "zedorazed code" link
 */
export async function bundle(code) {
  const result = await esbuild.build({
    entryPoints: [join(web, 'src', 'main.js')],
    bundle: true,
    format: 'esm',
    target: 'es2020',
    minify: false,
    write: false,
    charset: 'utf8',
    legalComments: 'none',
    define: { ZZ_CODE_URL: JSON.stringify(code) },
  });
  const esm = result.outputFiles[0].text;
  const tail = /\nexport \{\s*App\s*\};\s*$/;
  if (!tail.test(esm)) throw new Error('bundle: expected the entry to export exactly App');
  const body = esm.replace(tail, '\nreturn { App };\n');
  return `var zedorazed = (function () {\n"use strict";\n${body}})();\n`;
}

/** The version token of a script: 12 hex digits of its SHA-256. @param {string} script */
export function versionToken(script) {
  return createHash('sha256').update(script).digest('hex').slice(0, 12);
}

async function main() {
  const code = codeURL();
  const script = await bundle(code);
  const landing = fillTemplate(readFileSync(join(web, 'page', 'index.html'), 'utf8'), {
    dazevoURL: links.dazevo,
    codeURL: code,
  });
  const app = fillTemplate(readFileSync(join(web, 'page', 'app.html'), 'utf8'), { token: versionToken(script) });
  mkdirSync(join(out, '1'), { recursive: true });
  writeIfChanged(join(out, 'index.html'), landing);
  writeIfChanged(join(out, '1', 'zedorazed.js'), script);
  writeIfChanged(join(out, '1', 'index.html'), app);
}

/** Keeps a file's modification time when its content stays the same. @param {string} path @param {string} text */
function writeIfChanged(path, text) {
  let old = null;
  try {
    old = readFileSync(path, 'utf8');
  } catch {}
  if (old !== text) writeFileSync(path, text);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main().catch((err) => {
    console.error(`build: ${err.message}`);
    process.exit(1);
  });
}
