// A road server written with Node's `ws` package, so that the bridge's benchmark can measure the
// launcher's relay against a WebSocket server that is not the project's own: WebSocket
// connections on /ws/road, each relayed to a TCP echo service in this process, as a game server
// relays roads to its game service.
//
//   NODE_PATH=.../node_modules node roadserver.js
// prints "http://127.0.0.1:PORT ECHO_PORT" on its first line and serves until SIGTERM.
'use strict';

const http = require('http');
const net = require('net');
const { WebSocketServer } = require('ws');

const echo = net.createServer((s) => {
  s.setNoDelay(true);
  s.on('error', () => s.destroy());
  s.pipe(s);
});

const server = http.createServer((req, res) => {
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('not found\n');
});

const wss = new WebSocketServer({ server, path: '/ws/road', perMessageDeflate: false, maxPayload: 1 << 20 });
wss.on('connection', (ws) => {
  const game = net.connect(echo.address().port, '127.0.0.1');
  game.setNoDelay(true);
  const end = () => {
    ws.terminate();
    game.destroy();
  };
  ws.on('message', (data) => game.write(data));
  game.on('data', (chunk) => ws.send(chunk, { binary: true }));
  ws.on('close', end);
  ws.on('error', end);
  game.on('close', end);
  game.on('error', end);
});

echo.listen(0, '127.0.0.1', () => {
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`http://127.0.0.1:${server.address().port} ${echo.address().port}\n`);
  });
});
process.on('SIGTERM', () => process.exit(0));
