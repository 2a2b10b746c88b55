// The log's read-only web page: every value is read from the JSON interface under /api/v1/ and
// put on the page as text (textContent), never as markup, since statements are written by
// whoever signs them.
'use strict';

(function () {
  const KEY_ID = /^k_(root_)?[a-z2-7]{32}$/;

  function $(id) { return document.getElementById(id); }

  // An element with text; the text is never read as markup.
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }

  function link(text, hash) {
    const a = el('a', text);
    a.href = '#' + hash;
    return a;
  }

  function entryLink(index) {
    const n = Number(index);
    if (!Number.isSafeInteger(n) || n < 0) return el('span', index);
    return link(String(n), 'entry=' + n);
  }

  function searchLink(text, query) { return link(text, 'q=' + encodeURIComponent(query)); }

  function age(seconds) {
    const s = Number(seconds);
    if (!Number.isFinite(s)) return '';
    if (s < 120) return s + ' s';
    if (s < 7200) return Math.floor(s / 60) + ' min';
    if (s < 172800) return Math.floor(s / 3600) + ' h';
    return Math.floor(s / 86400) + ' days';
  }

  function unixTime(t) {
    const d = new Date(Number(t) * 1000);
    return isNaN(d.getTime()) ? String(t) : d.toISOString().replace('.000Z', 'Z');
  }

  async function api(path) {
    const r = await fetch(path, { headers: { 'Accept': 'application/json' }, cache: 'no-store' });
    let body = null;
    try { body = await r.json(); } catch (e) { body = null; }
    if (!r.ok) {
      const err = new Error(body && body.error ? body.error : 'the log answered ' + r.status);
      err.status = r.status;
      err.code = body && body.code;
      throw err;
    }
    return body;
  }

  // A table whose cells are nodes or text.
  function table(headers, rows) {
    const t = el('table');
    const head = t.createTHead().insertRow();
    for (const h of headers) head.appendChild(el('th', h));
    const body = t.createTBody();
    for (const row of rows) {
      const tr = body.insertRow();
      for (const cell of row) {
        const td = tr.insertCell();
        if (cell instanceof Node) td.appendChild(cell);
        else td.textContent = cell === undefined || cell === null ? '' : String(cell);
      }
    }
    return t;
  }

  function pairs(list) {
    const dl = el('dl');
    for (const [name, value] of list) {
      dl.appendChild(el('dt', name));
      const dd = el('dd');
      if (value instanceof Node) dd.appendChild(value);
      else dd.textContent = value === undefined || value === null ? '' : String(value);
      dl.appendChild(dd);
    }
    return dl;
  }

  function show(...nodes) {
    const main = $('result');
    main.replaceChildren(...nodes);
  }

  function failure(what, err) { return el('p', what + ': ' + err.message, 'error'); }

  async function header() {
    try {
      const k = await api('/api/v1/log-key');
      $('log-name').textContent = k.note_name || k.origin || '';
      $('log-key').replaceChildren(searchLink(k.key_id, k.key_id), el('span', ' (origin ' + k.origin + ')'));
    } catch (e) {
      $('log-key').replaceChildren(failure('log key', e));
    }
    try {
      const cp = await api('/api/v1/checkpoint');
      $('checkpoint').replaceChildren(el('span', cp.tree_size + ' entries, root '),
        el('code', cp.root), el('span', ', ' + cp.time + ' (' + age(cp.age_seconds) + ' old)'));
    } catch (e) {
      $('checkpoint').replaceChildren(e.code === 'empty' ? el('span', 'none yet: the log has no entries') : failure('checkpoint', e));
    }
    // Shown only for a log with cosigners that has a cosigned checkpoint.
    try {
      const c = await api('/api/v1/cosignatures');
      const signed = new Set((c.cosignatures || []).map(line => String(line).split(' ')[1]));
      const names = (c.cosigners || []).map(k => (k.name ? k.name + ' ' : '') + k.key_id + (signed.has(k.key_id) ? ' (cosigned)' : ' (not yet)'));
      $('cosigned').replaceChildren(el('span', c.checkpoint.tree_size + ' entries, root '), el('code', c.checkpoint.root),
        el('span', ', ' + c.checkpoint.time + '; ' + signed.size + ' of ' + (c.cosigners || []).length + ' cosigners: ' + names.join(', ')));
      $('cosigned-label').hidden = false;
      $('cosigned').hidden = false;
    } catch (e) {
      // 404: no cosigners, or nothing cosigned yet; the line stays hidden.
    }
  }

  function keyPart(k) {
    if (!k) return [];
    const rows = [['key', searchLink(k.id, k.id)], ['root', k.root_id], ['state', el('span', k.state, 'state-' + k.state)]];
    if (k.revoked_entry !== null && k.revoked_entry !== undefined) rows.push(['revoked at entry', entryLink(k.revoked_entry)]);
    if (k.reason) rows.push(['reason', k.reason]);
    return [el('h2', 'Signing key of the newest statement'), pairs(rows)];
  }

  const KEY_STATEMENTS = 100;  // the most the log lists for one key

  async function showKey(id) {
    const path = '/api/v1/keys/' + encodeURIComponent(id);
    const s = await api(path);
    const rows = [['key id', el('code', id)], ['state', el('span', s.state, 'state-' + s.state)]];
    if (s.revoked && s.revoked.index !== undefined && s.revoked.index !== null) rows.push(['revoked at entry', entryLink(s.revoked.index)]);
    const parts = [el('h2', 'Key'), pairs(rows)];
    try {
      const v = await api(path + '/statements?limit=' + KEY_STATEMENTS);
      const k = v.key || {};
      const more = [];
      if (k.root_id) more.push(['registered by root', k.root_id]);
      if (k.reason) more.push(['reason', k.reason]);
      if (more.length) parts.push(pairs(more));
      const stmts = v.statements || [];
      parts.push(el('h2', 'Statements signed by this key (' + stmts.length + (stmts.length >= KEY_STATEMENTS ? ', the newest' : '') + ', latest first)'));
      if (stmts.length) {
        parts.push(table(['number', 'kind', 'repository', 'tag', 'digest', 'signed', 'logged', 'entry'],
          stmts.map(st => [st.seq ? '#' + st.seq : '', st.kind, searchLink(st.repo, st.repo),
            st.tag ? searchLink(st.tag, st.repo + ':' + st.tag) : '', el('code', st.digest), st.issued_at, st.logged_at,
            entryLink(st.index)])));
      }
    } catch (err) {
      parts.push(failure('statements of this key', err));
    }
    show(...parts);
  }

  async function showLookup(ref) {
    const v = await api('/api/v1/lookup?ref=' + encodeURIComponent(ref));
    const parts = [el('h2', 'Lookup of ' + v.ref)];
    const summary = [['repository', v.repo]];
    if (v.tag) summary.push(['tag', v.tag]);
    if (v.digest) summary.push(['digest', v.digest]);
    summary.push(['state', el('span', v.state, 'state-' + v.state)]);
    if (v.message) summary.push(['', v.message]);
    if (v.holder) summary.push(['held by root', v.holder]);
    if (v.claim) summary.push(['claim', v.claim]);
    if (v.registry && v.registry.note) summary.push(['registry', (v.registry.digest ? v.registry.digest + ': ' : '') + v.registry.note]);
    parts.push(pairs(summary));

    const stmts = v.statements || [];
    parts.push(el('h2', 'Statements (' + stmts.length + ', latest first)'));
    if (stmts.length) {
      parts.push(table(['number', 'kind', 'tag', 'digest', 'key', 'signed', 'logged', 'entry'],
        stmts.map(s => [s.seq ? '#' + s.seq : '', s.kind, s.tag || '', el('code', s.digest), searchLink(s.key_id, s.key_id),
          s.issued_at, s.logged_at, entryLink(s.index)])));
    }
    parts.push(...keyPart(v.key));
    const tags = v.tags || [];
    if (tags.length) {
      parts.push(el('h2', 'Tags of ' + v.repo));
      parts.push(table(['tag', 'number', 'digest'], tags.map(t => [searchLink(t.tag, v.repo + ':' + t.tag), '#' + t.seq, el('code', t.digest)])));
    }
    if (v.tag) {
      const w = v.witness || [];
      parts.push(el('h2', 'Witness records (' + w.length + ')'));
      if (w.length) parts.push(table(['entry', 'digest', 'previous digest', 'observed'],
        w.map(r => [entryLink(r.index), el('code', r.digest), el('code', r.prev_digest), r.observed_at])));
    }
    show(...parts);
  }

  function bytesOfBase64(text) {
    const bin = atob(text);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function decodeBase64(text) { return new TextDecoder('utf-8').decode(bytesOfBase64(text)); }

  // --- Inclusion: the log's tree hashing (RFC 6962), checked here with the browser's SHA-256 ---

  function hexOf(bytes) { return Array.from(bytes, b => b.toString(16).padStart(2, '0')).join(''); }

  function hashOfHex(hex) {
    if (typeof hex !== 'string' || !/^[0-9a-f]{64}$/.test(hex)) throw new Error('the log sent a hash that is not 64 hex digits');
    const out = new Uint8Array(32);
    for (let i = 0; i < 32; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
    return out;
  }

  async function sha256(...parts) {
    const buf = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { buf.set(p, at); at += p.length; }
    return new Uint8Array(await crypto.subtle.digest('SHA-256', buf));
  }

  // An entry's leaf: SHA-256(0x00 || index as 8 bytes big-endian || kind || "\n" || body).
  function leafHash(index, kind, body) {
    const head = new Uint8Array(9);
    let n = BigInt(index);
    for (let i = 8; i >= 1; i--) { head[i] = Number(n & 0xffn); n >>= 8n; }
    return sha256(head, new TextEncoder().encode(kind + '\n'), body);
  }

  function nodeHash(left, right) { return sha256(Uint8Array.of(1), left, right); }

  // The root an audit path leads to from a leaf (RFC 9162, 2.1.3.2): the side of each hash
  // follows from the leaf's index and the tree's size.
  async function rootFromPath(index, size, leaf, path) {
    let fn = BigInt(index), sn = BigInt(size) - 1n, r = leaf;
    if (fn > sn) throw new Error('the entry is outside the tree');
    for (const hex of path) {
      const p = hashOfHex(hex);
      if (sn === 0n) throw new Error('the audit path is longer than the tree is deep');
      if ((fn & 1n) === 1n || fn === sn) {
        r = await nodeHash(p, r);
        while ((fn & 1n) === 0n && fn !== 0n) { fn >>= 1n; sn >>= 1n; }
      } else {
        r = await nodeHash(r, p);
      }
      fn >>= 1n;
      sn >>= 1n;
    }
    if (sn !== 0n) throw new Error('the audit path is shorter than the tree is deep');
    return r;
  }

  // Checks that the entry as served is in the checkpoint's tree: its leaf hash made here from its
  // bytes, then the log's audit path up to the checkpoint's root. Throws with the reason if not.
  async function checkInclusion(e, cp) {
    if (!window.crypto || !crypto.subtle) throw new Error('this browser offers no SHA-256 to this page (it needs https or localhost)');
    const index = Number(e.index), size = Number(cp.tree_size);
    const proof = await api('/api/v1/proof?index=' + index + '&size=' + size);
    if (Number(proof.index) !== index || Number(proof.tree_size) !== size) throw new Error('the log sent the proof of another entry or tree');
    if (!Array.isArray(proof.audit_path)) throw new Error('the log sent no audit path');
    const leaf = await leafHash(index, String(e.kind), bytesOfBase64(e.body));
    if (hexOf(leaf) !== proof.leaf_hash) throw new Error('the entry hashes to ' + hexOf(leaf) + ', the log\'s proof starts from ' + proof.leaf_hash);
    const root = hexOf(await rootFromPath(index, size, leaf, proof.audit_path));
    if (root !== String(cp.root).toLowerCase()) throw new Error('the audit path leads to ' + root + ', not to the checkpoint\'s root');
    return proof;
  }

  async function showEntry(index) {
    const page = await api('/api/v1/entries?start=' + index + '&limit=1');
    const e = page.entries && page.entries[0];
    if (!e || Number(e.index) !== index) {
      show(el('p', 'The log has no entry ' + index + '.', 'error'));
      return;
    }
    const parts = [el('h2', 'Entry ' + e.index)];
    parts.push(pairs([['kind', e.kind], ['logged', unixTime(e.time)], ['slot', e.slot]]));

    let envelope = null;
    let statement = null;
    try {
      envelope = JSON.parse(decodeBase64(e.body));
      statement = JSON.parse(decodeBase64(envelope.payload));
    } catch (err) {
      parts.push(el('p', 'The entry does not decode as a signed statement: ' + err.message, 'error'));
    }
    if (statement) {
      parts.push(el('h2', 'Statement'));
      parts.push(el('pre', JSON.stringify(statement, null, 2)));
      if (statement.repo) {
        const q = statement.tag ? statement.repo + ':' + statement.tag : statement.repo;
        const p = el('p');
        p.appendChild(searchLink('All statements of ' + q, q));
        parts.push(p);
      }
    }
    if (envelope && Array.isArray(envelope.signatures)) {
      parts.push(el('h2', 'Signatures'));
      parts.push(table(['algorithm', 'key', 'bytes'], envelope.signatures.map(s => {
        let size = '';
        try { size = atob(String(s.sig)).length; } catch (err) { size = '?'; }
        return [s.alg, s.keyid, size];
      })));
      parts.push(el('p', 'payload type ' + envelope.payloadType));
    }

    parts.push(el('h2', 'Inclusion'));
    try {
      const cp = await api('/api/v1/checkpoint');
      if (Number(cp.tree_size) > index) {
        parts.push(pairs([['checkpoint', cp.tree_size + ' entries, ' + cp.time], ['root', el('code', cp.root)]]));
        try {
          const proof = await checkInclusion(e, cp);
          parts.push(el('p', 'Included under checkpoint of size ' + cp.tree_size + ' (root ' + cp.root + ')', 'verified'));
          parts.push(el('p', 'Entry ' + index + ' is covered by the newest checkpoint: this page hashed the entry and followed its audit path of ' +
            proof.audit_path.length + ' hashes to the checkpoint\'s root. velmo verify and velmo log also check the checkpoint\'s signatures, on your own computer.'));
        } catch (err) {
          parts.push(el('p', 'Inclusion under checkpoint of size ' + cp.tree_size + ' NOT verified: ' + err.message, 'error'));
        }
      } else {
        parts.push(el('p', 'Entry ' + index + ' is not yet covered by the newest checkpoint (' + cp.tree_size + ' entries).'));
      }
    } catch (err) {
      parts.push(failure('checkpoint', err));
    }
    show(...parts);
  }

  async function route() {
    const hash = location.hash.replace(/^#/, '');
    const params = new URLSearchParams(hash);
    try {
      if (params.has('entry')) {
        const n = Number(params.get('entry'));
        if (!Number.isSafeInteger(n) || n < 0) throw new Error('an entry number is a whole number');
        await showEntry(n);
      } else if (params.has('q')) {
        const q = params.get('q').trim();
        $('q').value = q;
        if (q === '') show();
        else if (KEY_ID.test(q)) await showKey(q);
        else await showLookup(q);
      } else {
        show();
      }
    } catch (err) {
      show(failure(params.has('entry') ? 'entry' : 'search', err));
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('search').addEventListener('submit', ev => {
      ev.preventDefault();
      const q = $('q').value.trim();
      const next = '#q=' + encodeURIComponent(q);
      if (location.hash === next) route(); else location.hash = next;
    });
    window.addEventListener('hashchange', route);
    header();
    route();
  });
})();
