// A fixture of the add and task tests: a small .torrent document.
import { createHash } from 'node:crypto';

function bencode(v) {
  if (typeof v === 'number') return Buffer.from(`i${v}e`);
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === 'string') return bencode(Buffer.from(v));
  if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(bencode), Buffer.from('e')]);
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

/** A .torrent of two small files under `name`, with a tracker on a closed loopback port. */
export function makeTorrent(name, files = [['a.txt', 1000], ['sub/b.txt', 3000]]) {
  const pieceLength = 16 * 1024;
  const total = files.reduce((n, [, size]) => n + size, 0);
  const data = Buffer.alloc(total, 0x61);
  const pieces = [];
  for (let i = 0; i < total; i += pieceLength) {
    pieces.push(createHash('sha1').update(data.subarray(i, i + pieceLength)).digest());
  }
  return bencode({
    announce: 'http://127.0.0.1:1/announce',
    info: {
      name,
      'piece length': pieceLength,
      pieces: Buffer.concat(pieces),
      files: files.map(([path, length]) => ({ length, path: path.split('/') })),
    },
  });
}
