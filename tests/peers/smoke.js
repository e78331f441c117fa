'use strict';
// The smallest peer: proves that Node and the pinned npm peers are installed and that a test
// can start a peer and steer it.
require('@tus/server');
require('@tus/file-store');
require('busboy');
const { serve, sendJson } = require('./lib/peer');

let seen = 0;
serve((req, res) => {
  seen += 1;
  sendJson(res, 200, { path: req.url });
}, {
  count: () => ({ seen }),
});
