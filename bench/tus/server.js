// Reference resumable-upload server: @tus/server with its file store.
// Usage: node server.js <port> <upload-directory>
'use strict';
const http = require('node:http');
const { Server } = require('@tus/server');
const { FileStore } = require('@tus/file-store');

const port = Number(process.argv[2]);
const directory = process.argv[3];
const tus = new Server({ path: '/files', datastore: new FileStore({ directory }) });
const server = http.createServer((req, res) => tus.handle(req, res));
server.listen(port, '127.0.0.1', () => console.log(`tus listening on ${port}`));
