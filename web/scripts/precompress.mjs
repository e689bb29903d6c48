// Writes gzip and Brotli copies beside every text file of the built theme,
// so the service can send them as they are. Deterministic (no names or
// times inside), so a fresh build matches the committed one byte for byte.
import { readdirSync, readFileSync, statSync, writeFileSync, unlinkSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { brotliCompressSync, constants, gzipSync } from 'node:zlib'

const root = fileURLToPath(new URL('../../src/themes/files/2024', import.meta.url))
const TEXT = /\.(js|css|html|json|svg|txt|map|webmanifest)$/
// Below this size a compressed copy saves less than a request costs.
const MIN_BYTES = 1024

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? walk(path) : [path]
  })
}

for (const path of walk(root)) {
  if (path.endsWith('.gz') || path.endsWith('.br')) {
    unlinkSync(path)
    continue
  }
}
let written = 0
for (const path of walk(root)) {
  if (!TEXT.test(path)) continue
  const data = readFileSync(path)
  if (data.length < MIN_BYTES) continue
  const copies = {
    '.gz': gzipSync(data, { level: 9 }),
    '.br': brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: 11,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
  }
  for (const [ext, bytes] of Object.entries(copies)) {
    // Only where it pays: nearly incompressible files stay single.
    if (bytes.length > data.length * 0.9) continue
    writeFileSync(path + ext, bytes)
    written++
  }
}
console.log(`precompressed copies: ${written}`)
