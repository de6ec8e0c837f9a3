// Record batches that arrive as bytes (an ArrayBuffer over shared memory that
// the shell's web process extension hands over), decoded into the shape the
// record list stores (see decodePacked in store/recordList.js). The layout is
// documented beside its writer (src/common/transfer/byte_batch.h):
//
//   48-byte header: magic "LMXB", version, header size, flags, records N,
//   words W, source bytes, word bytes, data bytes, word units, data units, 0
//   then, each at a multiple of 4: data text, word text, source, word ends
//   (W u32), refs (5N u32), data ends (N u32). Ends are UTF-16 offsets.
//
// The extension checked every length against the batch's size before the
// page saw it; the checks here only keep a broken batch from being stored.
// The batch is the first byteLength bytes of the buffer, which the extension
// reuses for the next batch: everything returned is a copy.

import { PackedBatch } from '../store/recordList.js'

const MAGIC = 0x42584d4c
const VERSION = 1
const HEADER_BYTES = 48
const FLAG_CONTINUES = 1

// ignoreBOM keeps a leading U+FEFF as a character, as the JSON path does.
const utf8 = new TextDecoder('utf-8', { ignoreBOM: true })
// For text that is all ASCII, which is where it reads the same: the engine
// then keeps one byte a character rather than two, and takes about half the
// time and memory to make the string (measured: 76 MB of ASCII in 230-300 ms
// against 560-720 ms as UTF-8).
const latin1 = new TextDecoder('latin1')

// Well-formed UTF-8 has as many bytes as UTF-16 units only when every
// character is ASCII.
const decodeText = (bytes, units) => (bytes.length === units ? latin1 : utf8).decode(bytes)

const pad4 = (n) => (n + 3) & ~3

// Returns { batch: a PackedBatch (store/recordList.js), meta: { source,
// continues } }, or null (with the reason on the console) when the parts do not
// fit together.
export function decodeByteBatch(buffer, byteLength = buffer?.byteLength) {
  const fail = (why) => {
    console.error(`byte batch dropped: ${why}`)
    return null
  }
  if (!(buffer instanceof ArrayBuffer) || !Number.isInteger(byteLength) || byteLength > buffer.byteLength) {
    return fail('no buffer')
  }
  if (byteLength < HEADER_BYTES) return fail('no header')
  const header = new DataView(buffer, 0, HEADER_BYTES)
  const h = (i) => header.getUint32(4 * i, true)
  if (h(0) !== MAGIC || h(1) !== VERSION || h(2) !== HEADER_BYTES) return fail('not a batch of this version')
  const flags = h(3)
  const count = h(4)
  const wordCount = h(5)
  const sourceBytes = h(6)
  const wordBytes = h(7)
  const dataBytes = h(8)
  const wordUnits = h(9)
  const dataUnits = h(10)

  const dataAt = HEADER_BYTES
  const wordTextAt = dataAt + pad4(dataBytes)
  const sourceAt = wordTextAt + pad4(wordBytes)
  const wordEndsAt = sourceAt + pad4(sourceBytes)
  const refsAt = wordEndsAt + 4 * wordCount
  const dataEndsAt = refsAt + 20 * count
  if (dataEndsAt + 4 * count !== byteLength) return fail('sections do not fill the batch')

  const text = decodeText(new Uint8Array(buffer, dataAt, dataBytes), dataUnits)
  const wordText = decodeText(new Uint8Array(buffer, wordTextAt, wordBytes), wordUnits)
  const source = utf8.decode(new Uint8Array(buffer, sourceAt, sourceBytes))
  // Well-formed text decodes to exactly the units the writer counted.
  if (text.length !== dataUnits || wordText.length !== wordUnits) return fail('text lengths differ')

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
  const ends = new Uint32Array(count + 1)
  ends.set(new Uint32Array(buffer, dataEndsAt, count), 1)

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
  if (ends[count] !== text.length) return fail('data ends do not reach the end of the text')

  return {
    batch: new PackedBatch(count, text, words, refs, ends),
    meta: { source, continues: (flags & FLAG_CONTINUES) !== 0 },
  }
}
