// Node.js as a benchmark peer: the price list from memory on 127.0.0.1:8000.
// Usage: node node.js [WORKERS]; with more than one, a cluster of that many processes.
'use strict';
const cluster = require('node:cluster');
const http = require('node:http');

const workers = Number(process.argv[2] || 1);
const body = Buffer.from('shoes: $50.00\nsocks: $5.00\n');
const head = {'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length};

if (workers > 1 && cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', () => process.exit(1));
} else {
  const server = http.createServer((req, res) => {
    res.writeHead(200, head);
    res.end(body);
  });
  // No timeouts: idle keep-alive connections stay open for the length of a run.
  server.keepAliveTimeout = 0;
  server.headersTimeout = 0;
  server.requestTimeout = 0;
  server.listen(8000, '127.0.0.1');
}
