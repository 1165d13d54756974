// Builds the browser files that go into the asset archive:
//   ../assets/web/index.html      the landing page (page/index.html with the link settings filled in)
//   ../assets/web/1/zedorazed.js  the documentation app: src/main.js and its imports as one strict-mode function
//                                 whose result, { App }, is the only global, zedorazed
//   ../assets/web/1/index.html    the app page (page/app.html), loading the script with its version token
//   ../assets/web/favicon.svg     the icon (page/favicon.svg), which both pages also hold as a data URL
// and beside each of them NAME.br and NAME.gz, the same bytes compressed once at the highest levels, which the
// server sends to browsers that accept them.
// Run from anywhere: node web/build.mjs.
import * as esbuild from 'esbuild';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlibConstants, gzipSync } from 'node:zlib';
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
  const favicon = readFileSync(join(web, 'page', 'favicon.svg'), 'utf8');
  // Both pages hold the icon as a data URL, since each loads nothing from its server but what it needs
  // (the app page its script); the archive serves the same file at /favicon.svg.
  const icon = 'data:image/svg+xml,' + encodeURIComponent(favicon.trim());
  const landing = fillTemplate(readFileSync(join(web, 'page', 'index.html'), 'utf8'), {
    dazevoURL: links.dazevo,
    codeURL: code,
    icon,
  });
  const app = fillTemplate(readFileSync(join(web, 'page', 'app.html'), 'utf8'), { token: versionToken(script), icon });
  mkdirSync(join(out, '1'), { recursive: true });
  for (const [path, text] of [
    [join(out, 'index.html'), landing],
    [join(out, '1', 'zedorazed.js'), script],
    [join(out, '1', 'index.html'), app],
    [join(out, 'favicon.svg'), favicon],
  ]) {
    writeIfChanged(path, text);
    writeVariants(path, text);
  }
}

/**
 * The compressed forms of a text: gzip at level 9 and brotli at quality 11 in text mode, with the largest window.
 * The gzip header carries no time or name, so the same text always gives the same bytes.
 * @param {string} text
 */
export function compressedVariants(text) {
  const raw = Buffer.from(text, 'utf8');
  return {
    br: brotliCompressSync(raw, {
      params: {
        [zlibConstants.BROTLI_PARAM_MODE]: zlibConstants.BROTLI_MODE_TEXT,
        [zlibConstants.BROTLI_PARAM_QUALITY]: zlibConstants.BROTLI_MAX_QUALITY,
        [zlibConstants.BROTLI_PARAM_LGWIN]: zlibConstants.BROTLI_MAX_WINDOW_BITS,
        [zlibConstants.BROTLI_PARAM_SIZE_HINT]: raw.length,
      },
    }),
    gz: gzipSync(raw, { level: zlibConstants.Z_BEST_COMPRESSION, memLevel: 9 }),
  };
}

/**
 * Writes path.br and path.gz beside the file at path, holding text, with the file's own modification time, so that
 * an archive or a directory holds the three with one date.
 * @param {string} path @param {string} text
 */
function writeVariants(path, text) {
  // Whole seconds, as an archive and Last-Modified keep them: never a later second than the file's.
  const seconds = Math.floor(statSync(path).mtimeMs / 1000);
  for (const [ext, bytes] of Object.entries(compressedVariants(text))) {
    writeIfChanged(`${path}.${ext}`, bytes);
    utimesSync(`${path}.${ext}`, seconds, seconds);
  }
}

/**
 * Keeps a file's modification time when its content stays the same.
 * @param {string} path @param {string | Buffer} data
 */
function writeIfChanged(path, data) {
  let old = null;
  try {
    old = readFileSync(path);
  } catch {}
  if (!old || !old.equals(Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8'))) writeFileSync(path, data);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main().catch((err) => {
    console.error(`build: ${err.message}`);
    process.exit(1);
  });
}
