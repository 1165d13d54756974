// A single-process Node.js http server that parses and writes the same JSON as the example API's
// echo and sum, with the same headers: the peer for the protocol benchmarks.
'use strict';
const http = require('http');

const headers = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST',
  'Access-Control-Allow-Headers': 'Content-Type',
  'Cache-Control': 'no-store',
  'Content-Type': 'application/json; charset=utf-8',
};

http
  .createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let out;
      try {
        const params = JSON.parse(Buffer.concat(chunks).toString('utf8')).params || [];
        out = req.url.endsWith('/sum') ? { result: params[0] + params[1] } : { result: params[0] };
      } catch (e) {
        out = { result: null, error: { code: 'dazevo:badRequest', message: String(e) } };
      }
      res.writeHead(200, headers);
      res.end(JSON.stringify(out) + '\n');
    });
  })
  .listen(Number(process.argv[2]), '127.0.0.1');
