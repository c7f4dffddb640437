#!/usr/bin/env node
// The push channel's test peer: a Socket.IO 4 server that also speaks the Engine.IO 3 protocol,
// WebSocket transport only, on 127.0.0.1 with a port of the system's choice, over HTTP or HTTPS.
//
//   node server.js [--port N] [--ping-interval MS] [--ping-timeout MS] [--cert PEM --key PEM]
//
// --port listens on that port (a peer started again on the port of one that ended); 0, the
// default, lets the system choose.
//
// It prints "port N" once it listens, then one JSON line per thing it saw:
//   {"event":"connection","id":...,"eio":3,"headers":{...},"query":{...}}
//   {"event":"ping","id":...}                        a ping the client sent
//   {"event":"disconnect","id":...,"reason":...}
//   {"event":"refused","code":...}                    an upgrade it refused
//   {"event":"namespace-refused","id":...}            a "/" namespace connection it refused
//   {"event":"done","command":{...}}                   a command from standard input carried out
// Commands, one JSON object per line on standard input:
//   {"emit":"name","args":[...]}   to every connected client; an argument {"$base64":"..."}
//                                  is sent as binary data
//   {"kick":true}                  disconnects every client
//   {"refuse":true|false}          refuses upgrades from now on, or accepts them again
//   {"refuseNamespace":true|false} refuses the "/" namespace (an error packet, the session left
//                                  open) from now on, or accepts it again
//   {"close":true}                 closes every connection and stops listening
// It ends when its standard input closes, so it never outlives its test.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { Server } = require('socket.io');

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

function print(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

const certificate = option('--cert');
const key = option('--key');
const server = certificate
  ? https.createServer({ cert: fs.readFileSync(certificate), key: fs.readFileSync(key) })
  : http.createServer();

let refusing = false;
let refusingNamespace = false;
const io = new Server(server, {
  allowEIO3: true,
  transports: ['websocket'],
  serveClient: false,
  pingInterval: Number(option('--ping-interval', '25000')),
  pingTimeout: Number(option('--ping-timeout', '20000')),
  allowRequest: (request, callback) => callback(refusing ? 'refused' : null, !refusing),
});

io.engine.on('connection_error', (error) => print({ event: 'refused', code: error.code }));

io.use((socket, next) => {
  if (!refusingNamespace) return next();
  print({ event: 'namespace-refused', id: socket.id });
  next(new Error('namespace refused'));
});

io.on('connection', (socket) => {
  print({
    event: 'connection',
    id: socket.id,
    eio: socket.conn.protocol,
    headers: socket.handshake.headers,
    query: socket.handshake.query,
  });
  socket.conn.on('packet', (packet) => {
    if (packet.type === 'ping') print({ event: 'ping', id: socket.id });
  });
  socket.on('disconnect', (reason) => print({ event: 'disconnect', id: socket.id, reason }));
});

function argument(value) {
  if (value && typeof value === 'object' && typeof value.$base64 === 'string') return Buffer.from(value.$base64, 'base64');
  return value;
}

function carryOut(command) {
  if (typeof command.emit === 'string') {
    io.emit(command.emit, ...(command.args || []).map(argument));
  } else if (command.kick) {
    io.disconnectSockets(true);
  } else if (typeof command.refuse === 'boolean') {
    refusing = command.refuse;
  } else if (typeof command.refuseNamespace === 'boolean') {
    refusingNamespace = command.refuseNamespace;
  } else if (command.close) {
    io.close();
  }
  print({ event: 'done', command });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch (error) {
    print({ event: 'bad-command', line });
    return;
  }
  carryOut(command);
}).on('close', () => process.exit(0));

server.listen(Number(option('--port', '0')), "127.0.0.1", () => process.stdout.write(`port ${server.address().port}\n`));
