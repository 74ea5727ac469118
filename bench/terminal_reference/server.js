// Reference server for the terminal benchmark: what most web terminals do, a pseudo-terminal from
// node-pty streamed over a ws WebSocket, speaking the same messages as /ws/terminal ("create",
// "input", "resize", "output"). Usage: node server.js <port>
'use strict';
const http = require('http');
const crypto = require('crypto');
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 8015);
const server = http.createServer();
const wss = new WebSocketServer({ server, path: '/ws/terminal' });
const sessions = new Map();

wss.on('connection', (socket) => {
  socket.on('message', (raw) => {
    const message = JSON.parse(raw.toString());
    if (message.type === 'create') {
      const id = crypto.randomUUID();
      const shell = pty.spawn(process.env.SHELL || '/bin/bash', ['-i', '-l'], {
        name: 'xterm-256color', cols: 120, rows: 40, cwd: process.env.HOME, env: process.env,
      });
      sessions.set(id, shell);
      socket.send(JSON.stringify({ session_id: id, type: 'created', data: `Session ${id} created` }));
      shell.onData((data) => socket.send(JSON.stringify({ session_id: id, type: 'output', data })));
    } else if (message.type === 'input') {
      const shell = sessions.get(message.session_id);
      if (shell && message.data) shell.write(message.data);
    } else if (message.type === 'resize') {
      const shell = sessions.get(message.session_id);
      if (shell) shell.resize(message.cols, message.rows);
    }
  });
});

server.listen(port, '127.0.0.1', () => console.log(`reference terminal server on ${port}`));
process.on('SIGTERM', () => {
  for (const shell of sessions.values()) shell.kill();
  process.exit(0);
});
