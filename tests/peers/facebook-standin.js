'use strict';
// A stand-in of Facebook on loopback: the Login dialog and its token exchange, the Graph API
// (account, permissions, albums, feed, photos) and the resumable video upload. Every multipart
// form is parsed by busboy, as a real Node server would. Each request is recorded with its raw
// query, its fields and its file parts (declared file name, type, size and SHA-256); chunked
// video uploads are assembled in a file per session so that a test can compare them.
//
// Control commands (POST /__control/<name>):
//   configure {chunkSize, shiftBack, ranges, backAfter, accessToken, code}  chunk size the
//       server asks for; how many bytes before the last end each later range starts (a range
//       that does not start where the last one ended); ranges: "repeat" names the first range
//       after every transfer, "seesaw" goes one range on and then back to the first, again and
//       again, "backOnce" names the first range again once, after the transfer numbered
//       backAfter (default 2), and then goes on from there
//   answer {route, status, body, raw, headers, stall, drop, pass, times}  the next `times`
//       (default 1; -1 for ever) requests of a route get this answer instead (headers: more
//       reply headers; stall: never answer; drop: close the connection; pass: the normal
//       answer). Answers queue up per route. Routes: dialog, token, name, id, picture, pictureData, permissions,
//       albums, createAlbum, feed, photos, start, transfer, finish
//   requests {}  the recorded requests (each with the status it was answered with, once sent)
//   session {id}  an upload session: size, assembled SHA-256, finish query
//   reset {}  forgets requests, sessions, answers and the configuration
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const busboy = require('busboy');
const { serve, readBody, sendJson } = require('./lib/peer');

const CLIENT_SECRET = 'facebook-secret';
const PICTURE = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c63f8cf' +
    'c0f01f00050001ff89993d1d0000000049454e44ae426082',
  'hex');

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'facebook-standin-'));
process.on('exit', () => fs.rmSync(workDir, { recursive: true, force: true }));

const DEFAULT_CONFIG = { chunkSize: 1024, shiftBack: 0, ranges: 'onward', backAfter: 2,
                         accessToken: 'fb-token-1', code: 'fb-code-1' };
let config = { ...DEFAULT_CONFIG };
let requests = [];
let sessions = new Map();
let answers = {};
let sessionCounter = 0;

function reset() {
  requests = [];
  for (const session of sessions.values()) fs.closeSync(session.fd);
  sessions = new Map();
  answers = {};
  config = { ...DEFAULT_CONFIG };
  sessionCounter = 0;
}

function oauthError(res, message = 'Invalid OAuth access token.') {
  sendJson(res, 400, { error: { message, type: 'OAuthException', code: 190, fbtrace_id: 'standin' } });
}

// A scripted answer for the route, if one is due; true when it has been given.
function scripted(route, res) {
  const queue = answers[route];
  if (!queue || queue.length === 0) return false;
  const answer = queue[0];
  if (answer.times > 0) answer.times -= 1;
  if (answer.times === 0) queue.shift();
  if (answer.pass) return false;
  if (answer.stall) return true;
  if (answer.drop) {
    res.socket.destroy();
    return true;
  }
  const body = answer.raw !== undefined ? Buffer.from(answer.raw, 'utf8')
    : Buffer.from(JSON.stringify(answer.body === undefined ? {} : answer.body));
  res.writeHead(answer.status || 200, { 'Content-Type': 'application/json', 'Content-Length': body.length,
                                       ...(answer.headers || {}) });
  res.end(body);
  return true;
}

// Reads a multipart form with busboy: its fields and its file parts.
function parseForm(req) {
  return new Promise((resolve, reject) => {
    const fields = {};
    const files = [];
    let parser;
    try {
      parser = busboy({ headers: req.headers, preservePath: true, defParamCharset: 'utf8' });
    } catch (error) {
      reject(error);
      return;
    }
    parser.on('field', (name, value) => { fields[name] = value; });
    parser.on('file', (name, stream, info) => {
      // Hashed as it arrives; only a video chunk is kept, to be written into its session.
      const keep = name === 'video_file_chunk';
      const parts = [];
      const hash = crypto.createHash('sha256');
      let size = 0;
      stream.on('data', (data) => {
        hash.update(data);
        size += data.length;
        if (keep) parts.push(data);
      });
      // A form cut short (the client gave up mid-part) fails the request, not the stand-in.
      stream.on('error', reject);
      stream.on('end', () => {
        files.push({ field: name, filename: info.filename, mimeType: info.mimeType, size,
                     sha256: hash.digest('hex'), data: keep ? Buffer.concat(parts) : null });
      });
    });
    parser.on('close', () => resolve({ fields, files }));
    parser.on('error', reject);
    req.pipe(parser);
  });
}

// Records a request; its entry gets the status it was answered with once the answer is sent
// (none for a stalled or dropped one).
function record(req, res, url, extra) {
  const entry = { method: req.method, path: url.pathname, rawQuery: url.search.slice(1),
                  query: Object.fromEntries(url.searchParams), ...extra };
  requests.push(entry);
  res.on('finish', () => { entry.status = res.statusCode; });
  return entry;
}

function withoutData(files) {
  return files.map(({ data, ...rest }) => rest);
}

function rangeReply(session) {
  return { start_offset: String(session.nextStart), end_offset: String(session.nextEnd) };
}

function nameFirstRange(session) {
  session.nextStart = 0;
  session.nextEnd = Math.min(session.size, config.chunkSize);
}

function nextRange(session, lastEnd) {
  if (session.transfers > 0) {
    if (config.ranges === 'repeat') return nameFirstRange(session);
    if (config.ranges === 'seesaw' && session.nextStart > 0) return nameFirstRange(session);
    if (config.ranges === 'backOnce' && session.transfers === config.backAfter) {
      return nameFirstRange(session);
    }
  }
  if (lastEnd >= session.size) {
    session.nextStart = session.nextEnd = session.size;
    return;
  }
  const start = session.transfers > 0 ? Math.max(0, lastEnd - config.shiftBack) : lastEnd;
  session.nextStart = start;
  session.nextEnd = Math.min(session.size, start + config.chunkSize);
}

function handleVideo(req, res, url, form) {
  const phase = form.fields.upload_phase;
  const entry = record(req, res, url, { route: phase, fields: form.fields, files: withoutData(form.files) });
  if (scripted(phase, res)) return;
  if (phase === 'start') {
    const size = Number(form.fields.file_size);
    if (!Number.isSafeInteger(size) || size < 0) return sendJson(res, 400, { error: { message: 'bad file_size' } });
    sessionCounter += 1;
    const id = `session-${sessionCounter}`;
    const file = path.join(workDir, id);
    const session = { id, videoId: `video-${sessionCounter}`, size, file, fd: fs.openSync(file, 'w+'),
                      transfers: 0, nextStart: 0, nextEnd: 0, finishQuery: null, rawFinishQuery: null,
                      received: 0 };
    fs.ftruncateSync(session.fd, size);
    sessions.set(id, session);
    nextRange(session, 0);
    return sendJson(res, 200, { upload_session_id: id, video_id: session.videoId, ...rangeReply(session) });
  }
  const session = sessions.get(form.fields.upload_session_id);
  if (!session) return sendJson(res, 400, { error: { message: 'unknown upload session', code: 6000 } });
  if (phase === 'transfer') {
    const chunks = form.files.filter((file) => file.field === 'video_file_chunk');
    const start = Number(form.fields.start_offset);
    if (chunks.length !== 1) return sendJson(res, 400, { error: { message: 'expected one video_file_chunk' } });
    const chunk = chunks[0].data;
    if (start !== session.nextStart || chunk.length !== session.nextEnd - session.nextStart) {
      return sendJson(res, 400, { error: { message: `expected bytes ${session.nextStart}-${session.nextEnd}`, code: 6001 } });
    }
    fs.writeSync(session.fd, chunk, 0, chunk.length, start);
    session.received += chunk.length;
    session.transfers += 1;
    entry.start = start;
    nextRange(session, start + chunk.length);
    return sendJson(res, 200, rangeReply(session));
  }
  if (phase === 'finish') {
    session.finishQuery = entry.query;
    session.rawFinishQuery = entry.rawQuery;
    return sendJson(res, 200, { success: true });
  }
  return sendJson(res, 400, { error: { message: `unknown upload_phase ${phase}` } });
}

function sessionInfo(id) {
  const session = sessions.get(id);
  if (!session) return { error: 'no such session' };
  const hash = crypto.createHash('sha256');
  const data = fs.readFileSync(session.file);
  hash.update(data);
  return { size: session.size, sha256: hash.digest('hex'), received: session.received,
           transfers: session.transfers, finishQuery: session.finishQuery,
           rawFinishQuery: session.rawFinishQuery, videoId: session.videoId };
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const route = url.pathname;

  if (req.method === 'GET' && route === '/v2.9/dialog/oauth') {
    record(req, res, url, { route: 'dialog' });
    if (scripted('dialog', res)) return;
    const target = new URL(url.searchParams.get('redirect_uri'));
    target.searchParams.set('code', config.code);
    target.searchParams.set('state', url.searchParams.get('state') || '');
    res.writeHead(302, { Location: target.toString(), 'Content-Length': 0 });
    return res.end();
  }
  if (req.method === 'GET' && route === '/oauth/access_token') {
    record(req, res, url, { route: 'token' });
    if (scripted('token', res)) return;
    if (url.searchParams.get('code') !== config.code || url.searchParams.get('client_secret') !== CLIENT_SECRET) {
      return sendJson(res, 400, { error: { message: 'Invalid verification code format.', type: 'OAuthException', code: 100 } });
    }
    return sendJson(res, 200, { access_token: config.accessToken, token_type: 'bearer', expires_in: 5183944 });
  }
  if (req.method === 'GET' && route === '/picture.png') {
    record(req, res, url, { route: 'pictureData' });
    if (scripted('pictureData', res)) return;
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PICTURE.length });
    return res.end(PICTURE);
  }

  const contentType = req.headers['content-type'] || '';
  const form = contentType.startsWith('multipart/form-data') ? await parseForm(req) : null;
  const body = form ? null : await readBody(req);
  if (url.searchParams.get('access_token') !== config.accessToken) {
    record(req, res, url, { route: 'refused' });
    return oauthError(res);
  }
  if (req.method === 'POST' && /^\/v2\.9\/[^/]*\/videos$/.test(route) && form) {
    return handleVideo(req, res, url, form);
  }
  if (req.method === 'POST' && /^\/v2\.9\/[^/]*\/photos$/.test(route) && form) {
    record(req, res, url, { route: 'photos', fields: form.fields, files: withoutData(form.files) });
    if (scripted('photos', res)) return;
    return sendJson(res, 200, { id: '10', post_id: '20_10' });
  }
  const json = body && body.length ? (() => { try { return JSON.parse(body.toString('utf8')); } catch { return null; } })() : null;
  if (req.method === 'GET' && route === '/v2.9/me') {
    const fields = url.searchParams.get('fields');
    const name = { name: 'name', id: 'id', picture: 'picture' }[fields];
    if (!name) return sendJson(res, 400, { error: { message: 'unknown fields' } });
    record(req, res, url, { route: name });
    if (scripted(name, res)) return;
    if (name === 'name') return sendJson(res, 200, { name: 'Ann Example', id: '1001' });
    if (name === 'id') return sendJson(res, 200, { id: '1001' });
    const origin = `http://${req.socket.localAddress}:${req.socket.localPort}`;
    return sendJson(res, 200, { picture: { data: { url: `${origin}/picture.png`, is_silhouette: false } }, id: '1001' });
  }
  if (req.method === 'GET' && route === '/v2.9/me/permissions') {
    record(req, res, url, { route: 'permissions' });
    if (scripted('permissions', res)) return;
    return sendJson(res, 200, { data: [{ permission: 'public_profile', status: 'granted' },
                                       { permission: 'user_photos', status: 'declined' },
                                       { permission: 'publish_actions', status: 'granted' }] });
  }
  if (req.method === 'GET' && route === '/v2.9/me/albums') {
    record(req, res, url, { route: 'albums' });
    if (scripted('albums', res)) return;
    return sendJson(res, 200, { data: [{ id: '1', name: 'A', can_upload: true },
                                       { id: '2', name: 'B', can_upload: false }, { id: '3', name: 'C' }],
                                paging: { next: 'http://127.0.0.1/next' } });
  }
  if (req.method === 'POST' && route === '/v2.9/me/albums') {
    record(req, res, url, { route: 'createAlbum', json, contentType });
    if (scripted('createAlbum', res)) return;
    return sendJson(res, 200, { id: '777' });
  }
  if (req.method === 'POST' && route === '/v2.9/me/feed') {
    record(req, res, url, { route: 'feed', json, contentType });
    if (scripted('feed', res)) return;
    return sendJson(res, 200, { id: '123_456' });
  }
  record(req, res, url, { route: 'unknown' });
  return sendJson(res, 404, { error: { message: `no route ${req.method} ${route}` } });
}

serve(handle, {
  configure: (body) => { config = { ...config, ...body }; return config; },
  answer: (body) => {
    const answer = { times: 1, ...body };
    (answers[body.route] = answers[body.route] || []).push(answer);
    return {};
  },
  requests: () => ({ requests }),
  session: (body) => sessionInfo(body.id),
  reset: () => { reset(); return {}; },
});
