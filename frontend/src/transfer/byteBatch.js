// @ts-check
// Record batches as they arrive: bytes (an ArrayBuffer that the shell's web
// process extension fills from shared memory), decoded into the batch the job
// store keeps (store/packedBatch.js). The layout is documented beside its
// writer (src/transfer/byte_batch.h):
//
//   48-byte header: magic "LMXB", version, header size, flags, records N,
//   words W, source bytes, word bytes, data bytes, word units, data units,
//   wide records M
//   then, each at a multiple of 4: data text, word text, source, word ends
//   (W u32), refs (5N u32), data ends (N u32), wide records (M u32). Ends are
//   UTF-16 offsets. The data text holds the N - M all-ASCII records' data
//   first, then the wide records' (the ones listed); the data ends run in
//   that order.
//
// The extension checked every length against the batch's size before the
// page saw it; the checks here only keep a broken batch from being stored.
// The batch is the first byteLength bytes of the buffer, which the extension
// reuses for the next batch: everything returned is a copy.

import { PackedBatch } from '../store/packedBatch.js'

/** @typedef {import('../store/jobStore.js').BatchMeta} BatchMeta */

const batchMagic = 0x42584d4c
const batchVersion = 2
const headerBytes = 48
const flagContinues = 1

// ignoreBOM keeps a leading U+FEFF as a character: it is part of the record.
const utf8 = new TextDecoder('utf-8', { ignoreBOM: true })
// For text that is all ASCII, which is where it reads the same: the engine
// then keeps one byte a character rather than two, and takes about half the
// time and memory to make the string (measured: 76 MB of ASCII in 230-300 ms
// against 560-720 ms as UTF-8).
const latin1 = new TextDecoder('latin1')

/**
 * Well-formed UTF-8 has as many bytes as UTF-16 units only when every
 * character is ASCII.
 * @param {Uint8Array} bytes
 * @param {number} units
 */
const decodeText = (bytes, units) => (bytes.length === units ? latin1 : utf8).decode(bytes)

/** @param {number} n */
const pad4 = (n) => (n + 3) & ~3

/**
 * Returns { batch, meta: { source, continues } }, or null (with the reason on
 * the console) when the parts do not fit together.
 * @param {unknown} buffer
 * @param {number} [byteLength] the batch is the buffer's first byteLength bytes
 * @returns {{ batch: PackedBatch, meta: BatchMeta } | null}
 */
export function decodeByteBatch(buffer, byteLength = buffer instanceof ArrayBuffer ? buffer.byteLength : undefined) {
  /** @param {string} why */
  const fail = (why) => {
    console.error(`byte batch dropped: ${why}`)
    return null
  }
  if (!(buffer instanceof ArrayBuffer) || byteLength === undefined || !Number.isInteger(byteLength) || byteLength > buffer.byteLength) {
    return fail('no buffer')
  }
  if (byteLength < headerBytes) return fail('no header')
  const header = new DataView(buffer, 0, headerBytes)
  /** @param {number} i */
  const h = (i) => header.getUint32(4 * i, true)
  if (h(0) !== batchMagic || h(1) !== batchVersion || h(2) !== headerBytes) return fail('not a batch of this version')
  const flags = h(3)
  const count = h(4)
  const wordCount = h(5)
  const sourceBytes = h(6)
  const wordBytes = h(7)
  const dataBytes = h(8)
  const wordUnits = h(9)
  const dataUnits = h(10)
  const wideCount = h(11)

  const dataAt = headerBytes
  const wordTextAt = dataAt + pad4(dataBytes)
  const sourceAt = wordTextAt + pad4(wordBytes)
  const wordEndsAt = sourceAt + pad4(sourceBytes)
  const refsAt = wordEndsAt + 4 * wordCount
  const dataEndsAt = refsAt + 20 * count
  const wideAt = dataEndsAt + 4 * count
  if (wideCount > count || wideAt + 4 * wideCount !== byteLength) return fail('sections do not fill the batch')

  const ends = new Uint32Array(count + 1)
  ends.set(new Uint32Array(buffer, dataEndsAt, count), 1)
  // The narrow part is as many bytes as units: the end of its last record.
  const narrowUnits = ends[count - wideCount]
  if (narrowUnits > dataBytes) return fail('data ends out of order')
  const narrowText = latin1.decode(new Uint8Array(buffer, dataAt, narrowUnits))
  const wideText = decodeText(
    new Uint8Array(buffer, dataAt + narrowUnits, dataBytes - narrowUnits),
    dataUnits - narrowUnits,
  )
  const wordText = decodeText(new Uint8Array(buffer, wordTextAt, wordBytes), wordUnits)
  const source = utf8.decode(new Uint8Array(buffer, sourceAt, sourceBytes))
  // Well-formed text decodes to exactly the units the writer counted.
  if (narrowText.length + wideText.length !== dataUnits || wordText.length !== wordUnits) {
    return fail('text lengths differ')
  }

  // Copies, as the buffer carries the next batch. Word indexes are kept in
  // the narrowest array that holds them: a batch has few distinct words, and
  // five indexes a record would otherwise cost a fifth of a short record's
  // size.
  const wordEnds = new Uint32Array(buffer.slice(wordEndsAt, refsAt))
  const sharedRefs = new Uint32Array(buffer, refsAt, 5 * count)
  const Narrow = wordCount <= 0x100 ? Uint8Array : wordCount <= 0x10000 ? Uint16Array : Uint32Array
  const refs = new Narrow(5 * count)
  for (let i = 0; i < refs.length; i++) {
    const w = sharedRefs[i]
    if (w >= wordCount) return fail('a record names a missing word')
    refs[i] = w
  }
  const wideRecords = new Uint32Array(buffer.slice(wideAt, wideAt + 4 * wideCount))
  for (let i = 0; i < wideCount; i++) {
    if (wideRecords[i] >= count || (i > 0 && wideRecords[i] <= wideRecords[i - 1])) {
      return fail('wide records out of order')
    }
  }

  const words = new Array(wordCount)
  let from = 0
  for (let i = 0; i < wordCount; i++) {
    const to = wordEnds[i]
    if (to < from || to > wordText.length) return fail('word ends out of order')
    words[i] = wordText.substring(from, to)
    from = to
  }
  for (let r = 0; r < count; r++) {
    if (ends[r + 1] < ends[r]) return fail('data ends out of order')
  }
  if (ends[count] !== dataUnits) return fail('data ends do not reach the end of the text')

  // A batch all of one kind is one string, in record order.
  const batch =
    wideCount === 0 || wideCount === count
      ? new PackedBatch(count, narrowText + wideText, words, refs, ends)
      : new PackedBatch(count, narrowText, words, refs, ends, wideText, wideRecords)
  return {
    batch,
    meta: { source, continues: (flags & flagContinues) !== 0 },
  }
}
