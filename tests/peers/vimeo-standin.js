'use strict';
// A small stand-in of the Vimeo API (the "me" fields, the quota, video creation, tags, deletion
// and the portrait pictures) with a real tus 1.0.0 server (@tus/server on @tus/file-store)
// mounted under /files. Creating a video creates its tus upload with Upload-Length = upload.size
// and hands its address out as upload.upload_link.
//
// Faults a test can ask for (POST /__control/<command>):
//   fault {method: "PATCH"|"HEAD", kind: "lost"|"stored"|"reply"|"inflated", count, status,
//          body, headers, offset}
//     lost: the tus server handles the request, then the connection is dropped without a reply;
//     stored: the tus server handles the request, then status, body and headers are answered
//     in place of its reply (the client's next offset is then stale);
//     reply: answered with status, body and headers, without reaching the tus server;
//     inflated: the tus server handles the request and its reply is passed on, but claiming
//     the Upload-Offset `offset` (by default the upload's whole size) whatever the store holds.
//   configure {token, headerCase: "lower"|"canonical"|"upper"} for the tus replies' names.
//   account {field, status, body, headers}, create {status, body, omit, uploadLink, uri, link},
//   tags {status, body}: replies of the API.
//   report: what the store holds per upload (size, offset, SHA-256, and the seconds from the
//   create request to the reply that confirmed the whole size), the videos and every request
//   seen with its URL, headers and answer status.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { Server } = require('@tus/server');
const { FileStore } = require('@tus/file-store');
const { Upload } = require('@tus/utils');
const { NodeRequest } = require('srvx/node');
const { serve, readBody, sendJson, originOf } = require('./lib/peer');

const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vimeo-standin-'));
process.on('exit', () => fs.rmSync(directory, { recursive: true, force: true }));
const datastore = new FileStore({ directory });
const tus = new Server({ path: '/files', datastore });

// A 1x1 PNG: every portrait and the default picture.
const PICTURE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC',
  'base64');

let origin = '';
let token = 'vimeo-access-token';
let headerCase = 'lower';
let state;

function reset() {
  state = {
    faults: [],
    account: {},
    create: null,
    tags: null,
    videos: new Map(),  // uri -> video
    uploads: new Map(), // upload id -> { size, uri }
    requests: [],
    nextVideo: 1,
  };
}
reset();

function defaultAccount(field) {
  switch (field) {
    case 'name': return { status: 200, body: { name: 'Ann Example' } };
    case 'link': return { status: 200, body: { link: `${origin}/user42` } };
    case 'pictures': return { status: 200, body: { pictures: { uri: '/users/42/pictures/77' } } };
    case 'upload_quota':
      return { status: 200,
        body: { upload_quota: { periodic: { used: 100, max: 1000 }, lifetime: { used: 500, max: 10000 } } } };
    default: return { status: 400, body: { error: `unknown field ${field}` } };
  }
}

function sendReply(res, reply) {
  const body = typeof reply.body === 'string' ? Buffer.from(reply.body) : Buffer.from(JSON.stringify(reply.body ?? {}));
  res.writeHead(reply.status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...(reply.headers || {}) });
  res.end(body);
  return reply.status;
}

function renamed(name) {
  if (headerCase === 'upper') return name.toUpperCase();
  if (headerCase === 'canonical') return name.replace(/(^|-)([a-z])/g, (m, dash, c) => dash + c.toUpperCase());
  return name.toLowerCase();
}

function takeFault(method) {
  const index = state.faults.findIndex((f) => f.method === method && f.count > 0);
  if (index < 0) return null;
  const fault = state.faults[index];
  fault.count -= 1;
  return fault;
}

async function handleTus(req, res, record) {
  const fault = takeFault(req.method);
  if (fault && fault.kind === 'reply') {
    await readBody(req);
    const headers = { 'Tus-Resumable': '1.0.0', ...(fault.headers || {}) };
    record.status = sendReply(res, { status: fault.status, body: fault.body ?? '', headers });
    return;
  }
  const response = await tus.handler(new NodeRequest({ req, res }));
  const body = Buffer.from(await response.arrayBuffer());
  record.status = response.status;
  if (fault && fault.kind === 'lost') {
    record.status = 0;
    req.socket.destroy();
    return;
  }
  if (fault && fault.kind === 'stored') {
    const headers = { 'Tus-Resumable': '1.0.0', ...(fault.headers || {}) };
    record.status = sendReply(res, { status: fault.status, body: fault.body ?? '', headers });
    return;
  }
  const claimed = fault && fault.kind === 'inflated' ? claimedOffset(req, fault) : null;
  const raw = [];
  for (const [name, value] of response.headers) {
    raw.push(renamed(name), claimed !== null && name === 'upload-offset' ? claimed : value);
  }
  res.writeHead(response.status, raw);
  res.end(body);
  noteCompletion(req, response);
}

function claimedOffset(req, fault) {
  if (fault.offset !== undefined) return String(fault.offset);
  const upload = state.uploads.get(req.url.split('/').pop());
  return String(upload ? upload.size : 0);
}

// The span of an upload as both benchmark clients are timed: from the create request's arrival
// to the reply that confirms the whole size.
function noteCompletion(req, response) {
  if (req.method !== 'PATCH') return;
  const upload = state.uploads.get(req.url.split('/').pop());
  if (upload && Number(response.headers.get('upload-offset')) === upload.size) {
    upload.finished = process.hrtime.bigint();
  }
}

function authorised(req) {
  return req.headers.authorization === `bearer ${token}`;
}

async function createVideo(req, res, url) {
  const started = process.hrtime.bigint();
  const video = JSON.parse((await readBody(req)).toString('utf8'));
  if (state.create && state.create.status) return sendReply(res, state.create);
  const number = state.nextVideo++;
  const uri = `/videos/${number}`;
  const id = crypto.randomBytes(12).toString('hex');
  const size = Number(video.upload.size);
  await datastore.create(new Upload({ id, size, offset: 0 }));
  state.uploads.set(id, { size, uri, started, finished: null });
  state.videos.set(uri, { uri, id, number, fields: url.searchParams.get('fields'), request: video,
    tags: null, deleted: 0 });
  const reply = {
    uri,
    link: `${origin}/${number}`,
    upload: { approach: 'tus', size: video.upload.size, upload_link: `${origin}/files/${id}` },
  };
  const change = state.create || {};
  if (change.uploadLink !== undefined) reply.upload.upload_link = change.uploadLink;
  if (change.uri !== undefined) reply.uri = change.uri;
  if (change.link !== undefined) reply.link = change.link;
  for (const key of change.omit || []) {
    if (key === 'upload_link') delete reply.upload.upload_link;
    else delete reply[key];
  }
  return sendReply(res, { status: 200, body: reply });
}

async function handleApi(req, res, url) {
  if (url.pathname.startsWith('/portrait/missing')) {
    return sendReply(res, { status: 404, body: 'no such picture' });
  }
  if (url.pathname.startsWith('/portrait/')) {
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PICTURE.length });
    res.end(PICTURE);
    return 200;
  }
  if (!authorised(req)) {
    await readBody(req);
    return sendReply(res, { status: 401, body: { error: 'unauthorized', link: null } });
  }
  if (req.method === 'GET' && url.pathname === '/me') {
    const field = url.searchParams.get('fields');
    return sendReply(res, state.account[field] || defaultAccount(field));
  }
  if (req.method === 'POST' && url.pathname === '/me/videos') return createVideo(req, res, url);
  const tags = url.pathname.match(/^(\/videos\/\d+)\/tags$/);
  if (req.method === 'PUT' && tags && state.videos.has(tags[1])) {
    const body = JSON.parse((await readBody(req)).toString('utf8'));
    if (state.tags) return sendReply(res, state.tags);
    state.videos.get(tags[1]).tags = body;
    return sendReply(res, { status: 200, body });
  }
  if (req.method === 'DELETE' && state.videos.has(url.pathname)) {
    await readBody(req);
    state.videos.get(url.pathname).deleted += 1;
    res.writeHead(204);
    res.end();
    return 204;
  }
  await readBody(req);
  return sendReply(res, { status: 404, body: { error: `nothing at ${req.method} ${url.pathname}` } });
}

async function storedDigest(id) {
  const hash = crypto.createHash('sha256');
  await new Promise((resolve, reject) => {
    fs.createReadStream(path.join(directory, id)).on('data', (d) => hash.update(d))
      .on('end', resolve).on('error', reject);
  });
  return hash.digest('hex');
}

async function report() {
  const uploads = [];
  for (const [id, upload] of state.uploads) {
    const stored = await datastore.getUpload(id);
    const seconds = upload.finished === null ? null : Number(upload.finished - upload.started) / 1e9;
    uploads.push({ id, uri: upload.uri, size: stored.size, offset: stored.offset, seconds,
      sha256: await storedDigest(id) });
  }
  const videos = [...state.videos.values()].map(({ uri, fields, request, tags, deleted }) =>
    ({ uri, fields, request, tags, deleted }));
  return { uploads, videos, requests: state.requests };
}

const server = serve(async (req, res) => {
  const url = new URL(req.url, origin);
  const record = { method: req.method, url: req.url, headers: req.headers, status: -1 };
  state.requests.push(record);
  if (url.pathname.startsWith('/files/')) return handleTus(req, res, record);
  record.status = await handleApi(req, res, url);
}, {
  reset: () => { reset(); },
  configure: (body) => {
    if (body.token !== undefined) token = body.token;
    if (body.headerCase !== undefined) headerCase = body.headerCase;
    return { token, headerCase };
  },
  fault: (body) => { state.faults.push({ count: 1, ...body }); },
  account: (body) => { state.account[body.field] = body; },
  create: (body) => { state.create = body; },
  tags: (body) => { state.tags = body; },
  report,
});
server.on('listening', () => { origin = originOf(server); });
