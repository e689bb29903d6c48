// Draws the theme's two images (logo.png, bg.png) so that no third-party
// artwork ships with the client. Output is deterministic.
import { deflateSync } from 'node:zlib'
import { writeFileSync, mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

// pixel(x, y) returns [r, g, b, a]
function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 4 + 1) * height)
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1)
    raw[row] = 0
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y)
      raw.set([r, g, b, a], row + 1 + x * 4)
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([8, 6, 0, 0, 0], 8)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

const mix = (a, b, t) => Math.round(a + (b - a) * t)

// Logo: a rounded indigo square holding a white parcel with a lid line.
function logoPixel(x, y) {
  const size = 128
  const r = 28
  const cx = Math.min(Math.max(x + 0.5, r), size - r)
  const cy = Math.min(Math.max(y + 0.5, r), size - r)
  const d = Math.hypot(x + 0.5 - cx, y + 0.5 - cy)
  if (d > r) return [0, 0, 0, 0]
  const edge = Math.max(0, Math.min(1, r - d))
  const t = (x + y) / (2 * size)
  let px = [mix(99, 139, t), mix(102, 92, t), mix(241, 246, t)]
  const inBox = x >= 34 && x < 94 && y >= 40 && y < 92
  const border = inBox && (x < 40 || x >= 88 || y < 46 || y >= 86)
  const lid = inBox && y >= 56 && y < 61
  const strap = inBox && y < 61 && x >= 60 && x < 68
  if (border || lid || strap) px = [255, 255, 255]
  return [...px, Math.round(255 * edge)]
}

// Background tile: a soft dot grid on a near-white ground.
function bgPixel(x, y) {
  const d = Math.hypot((x % 24) - 12, (y % 24) - 12)
  const dot = d < 1.6 ? 1 : d < 2.4 ? 2.4 - d : 0
  return [mix(248, 220, dot), mix(250, 226, dot), mix(252, 235, dot), 255]
}

const outDir = fileURLToPath(new URL('../public/assets/', import.meta.url))
mkdirSync(outDir, { recursive: true })
writeFileSync(outDir + 'logo.png', png(128, 128, logoPixel))
writeFileSync(outDir + 'bg.png', png(48, 48, bgPixel))
