// Refuses every connection and name lookup that does not stay on this machine, and writes each
// attempt to the file named by ZZ_NETWORK_LOG (when set), so that a test can tell that a tool
// tried the network. Loaded with `node --require` into a tool's process, or required by a test.
'use strict';
const dns = require('node:dns');
const fs = require('node:fs');
const net = require('node:net');

const log = process.env.ZZ_NETWORK_LOG;

/** @param {string} what */
function note(what) {
  if (log) fs.appendFileSync(log, what + '\n');
}

/** @param {string | undefined} host */
function local(host) {
  if (host === undefined || host === '' || host === 'localhost') return true;
  if (net.isIPv4(host)) return host.startsWith('127.');
  return host === '::1' || host === '[::1]';
}

const connect = net.Socket.prototype.connect;
net.Socket.prototype.connect = function (...args) {
  const first = args[0];
  /** @type {{path?: string, host?: string, port?: number}} */
  const opts = Array.isArray(first) ? first[0] : typeof first === 'object' && first !== null ? first : { port: first, host: typeof args[1] === 'string' ? args[1] : undefined };
  if (!opts.path && !local(opts.host)) {
    note(`connect ${opts.host}:${opts.port}`);
    const err = new Error(`network use refused in tests: ${opts.host}`);
    process.nextTick(() => this.destroy(err));
    return this;
  }
  return connect.apply(this, args);
};

const lookup = dns.lookup;
// @ts-ignore: replaced for the life of the process
dns.lookup = function (host, ...rest) {
  if (!local(host)) {
    note(`lookup ${host}`);
    const cb = rest[rest.length - 1];
    const err = Object.assign(new Error(`network use refused in tests: ${host}`), { code: 'ENOTFOUND' });
    if (typeof cb === 'function') process.nextTick(() => cb(err));
    return {};
  }
  return lookup.call(this, host, ...rest);
};
const promiseLookup = dns.promises.lookup;
dns.promises.lookup = async function (host, ...rest) {
  if (!local(host)) {
    note(`lookup ${host}`);
    throw Object.assign(new Error(`network use refused in tests: ${host}`), { code: 'ENOTFOUND' });
  }
  return promiseLookup.call(this, host, ...rest);
};
