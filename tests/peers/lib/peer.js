'use strict';
// Shared plumbing of the Node test peers: listen on a free loopback port and say so on stdout,
// answer the tests' control commands, read request bodies, record requests.
const http = require('node:http');
const crypto = require('node:crypto');

const CONTROL_PREFIX = '/__control/';

// The loopback address to listen on: 127.0.0.1 unless "--address A" names another (the link
// benchmarks run a peer on 127.1.0.2 inside a network namespace).
function listenAddress(argv = process.argv) {
  const at = argv.indexOf('--address');
  return at >= 0 && argv[at + 1] ? argv[at + 1] : '127.0.0.1';
}

// "http://<address>:<port>" of a listening server.
function originOf(server) {
  const { address, port } = server.address();
  return `http://${address}:${port}`;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (chunk) => parts.push(chunk));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

function sha256(buffer) {
  return crypto.createHash('sha256').update(buffer).digest('hex');
}

// Serves `handler(req, res)` for every request but the control commands, which go to
// `commands[name](body)` and answer its return value as JSON. Prints "LISTENING <port>" and,
// on a line of its own, "origin=<origin>".
function serve(handler, commands = {}) {
  const server = http.createServer(async (req, res) => {
    try {
      if (req.url.startsWith(CONTROL_PREFIX)) {
        const name = req.url.slice(CONTROL_PREFIX.length).split('?')[0];
        const command = commands[name];
        if (!command) return sendJson(res, 404, { error: `no command ${name}` });
        const raw = await readBody(req);
        const result = await command(raw.length ? JSON.parse(raw.toString('utf8')) : {});
        return sendJson(res, 200, result === undefined ? {} : result);
      }
      await handler(req, res);
    } catch (error) {
      console.error(error);
      if (!res.headersSent) sendJson(res, 500, { error: String(error) });
      else res.destroy();
    }
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, listenAddress(), () => {
    process.stdout.write(`LISTENING ${server.address().port}\norigin=${originOf(server)}\n`);
  });
  const stop = () => server.close(() => process.exit(0)) && setTimeout(() => process.exit(0), 500);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  return server;
}

module.exports = { serve, readBody, sendJson, sha256, originOf };
