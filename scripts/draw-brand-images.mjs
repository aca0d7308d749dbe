#!/usr/bin/env node
// Draws the brand images of the site: a black speech-balloon outline with its tail at the lower
// left, holding a heavy "C", on a transparent background, as 8-bit RGBA PNG files.
// Usage: node scripts/draw-brand-images.mjs [output folder]   (default: site/)
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const top = join(dirname(fileURLToPath(import.meta.url)), "..");
const IMAGES = [
  { file: "mark.png", size: 1024, samples: 4 },
  { file: "apple-touch-icon.png", size: 180, samples: 6 },
  { file: "favicon.png", size: 64, samples: 8 },
];

// The drawing, in unit coordinates (0..1, y down).
const BODY = { cx: 0.5, cy: 0.44, hw: 0.4, hh: 0.31, r: 0.17 };
const TAIL = [[0.2, 0.62], [0.42, 0.72], [0.13, 0.9]];
const STROKE = 0.075;
const LETTER = { cx: 0.5, cy: 0.44, outer: 0.185, inner: 0.085, gap: (42 * Math.PI) / 180 };

function roundedRectDistance(x, y, { cx, cy, hw, hh, r }) {
  const qx = Math.abs(x - cx) - (hw - r);
  const qy = Math.abs(y - cy) - (hh - r);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - r;
}

function segmentDistance(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

function triangleDistance(x, y, points) {
  let distance = Infinity;
  let sign = 0;
  for (let i = 0; i < 3; i++) {
    const a = points[i];
    const b = points[(i + 1) % 3];
    distance = Math.min(distance, segmentDistance(x, y, a, b));
    const cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
    sign += cross > 0 ? 1 : -1;
  }
  return Math.abs(sign) === 3 ? -distance : distance;
}

function inked(x, y) {
  const balloon = Math.min(roundedRectDistance(x, y, BODY), triangleDistance(x, y, TAIL));
  if (Math.abs(balloon) <= STROKE / 2) return true;
  const rho = Math.hypot(x - LETTER.cx, y - LETTER.cy);
  if (rho < LETTER.inner || rho > LETTER.outer) return false;
  return Math.abs(Math.atan2(y - LETTER.cy, x - LETTER.cx)) > LETTER.gap;
}

function draw(size, samples) {
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let hits = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          if (inked((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)) hits++;
        }
      }
      pixels[(py * size + px) * 4 + 3] = Math.round((255 * hits) / (samples * samples));
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export function encodePng(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const folder = process.argv[2] || join(top, "site");
for (const { file, size, samples } of IMAGES) {
  const png = encodePng(size, draw(size, samples));
  writeFileSync(join(folder, file), png);
  console.log(`wrote ${join(folder, file)}: ${size}x${size}, ${png.length} bytes`);
}
