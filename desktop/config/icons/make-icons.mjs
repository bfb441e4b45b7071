// Draws the application's icons (a teal rounded square with a white "T") and
// writes them as PNG files and the PNG-carrying .ico and .icns containers.
// Run with node from this folder; the results are kept in the repository.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Coverage of the shape at a point, in a unit square.
function inside(x, y) {
  const r = 0.18;
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return 0;
  const bar = y > 0.24 && y < 0.38 && x > 0.22 && x < 0.78;
  const stem = x > 0.43 && x < 0.57 && y >= 0.24 && y < 0.78;
  return bar || stem ? 2 : 1;
}

function png(size) {
  const rows = [];
  const ss = 4;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      let bg = 0, fg = 0;
      for (let j = 0; j < ss; j++) {
        for (let i = 0; i < ss; i++) {
          const v = inside((x + (i + 0.5) / ss) / size, (y + (j + 0.5) / ss) / size);
          if (v === 1) bg++;
          if (v === 2) fg++;
        }
      }
      const n = ss * ss;
      const a = (bg + fg) / n;
      const w = a > 0 ? fg / (bg + fg) : 0;
      const mix = (teal, white) => Math.round(teal * (1 - w) + white * w);
      const o = 1 + x * 4;
      row[o] = mix(0x0f, 0xff);
      row[o + 1] = mix(0x76, 0xff);
      row[o + 2] = mix(0x6e, 0xff);
      row[o + 3] = Math.round(a * 255);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(([size, data], i) => {
    const e = 6 + 16 * i;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...images.map(([, d]) => d)]);
}

function icns(entries) {
  const parts = entries.map(([type, data]) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii');
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii');
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

const p32 = png(32), p128 = png(128), p256 = png(256);
writeFileSync('32x32.png', p32);
writeFileSync('128x128.png', p128);
writeFileSync('128x128@2x.png', p256);
writeFileSync('icon.ico', ico([[32, p32], [128, p128], [256, p256]]));
writeFileSync('icon.icns', icns([['ic11', p32], ['ic07', p128], ['ic08', p256]]));
