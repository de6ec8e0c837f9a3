// Writes records as a byte batch, the way the program's writer does
// (src/transfer/shared_batch.cpp) in the layout of
// src/transfer/byte_batch.h: the same records give the same bytes. The
// page's tests and its benchmark hand the page what the program would hand it.
//
// It imports nothing: the Chromium tests and the benchmark load it into the
// page as a classic script (see e2e/harness.js).
//
// A record is { jobId, level, serviceName, time, functionName, data }. A
// field is a string, written as UTF-8 (an unpaired surrogate as U+FFFD), or a
// Uint8Array of the bytes as the program received them, which may be no UTF-8:
// each such byte is written as U+FFFD, as the program writes it. A missing
// field is empty.

const batchMagic = 0x42584d4c
const batchVersion = 2
const headerBytes = 48
const flagContinues = 1
// The program's writer remembers this many recently added words by hash, and
// finds an earlier word only there or in the same field of the record before:
// a word it no longer remembers is written again.
const recentWords = 1024

const pad4 = (n) => (n + 3) & ~3
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1

// 32-bit FNV-1a of the bytes, as the program hashes a word.
function hashBytes(bytes) {
  let h = 2166136261
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619) >>> 0
  return h
}

// The same of a text's UTF-8; an ASCII text is its own bytes.
function hashText(text) {
  let h = 2166136261
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c >= 0x80) return hashBytes(encoder.encode(text.toWellFormed?.() ?? text))
    h = Math.imul(h ^ c, 16777619) >>> 0
  }
  return h
}

const encoder = new TextEncoder()

// The program's reading of UTF-8 (src/text/utf8.h): strict, with no
// overlong forms, surrogates or code points above U+10FFFF.
function leadLength(c) {
  if (c < 0x80) return 1
  if (c < 0xc2) return 0
  if (c < 0xe0) return 2
  if (c < 0xf0) return 3
  return c < 0xf5 ? 4 : 0
}

function secondOk(lead, c) {
  if (lead === 0xe0) return c >= 0xa0 && c <= 0xbf
  if (lead === 0xed) return c >= 0x80 && c <= 0x9f
  if (lead === 0xf0) return c >= 0x90 && c <= 0xbf
  if (lead === 0xf4) return c >= 0x80 && c <= 0x8f
  return c >= 0x80 && c <= 0xbf
}

// Length of the well-formed sequence at raw[i] (2 to 4), or 0.
function sequenceLength(raw, i) {
  const len = leadLength(raw[i])
  if (len < 2 || raw.length - i < len || !secondOk(raw[i], raw[i + 1])) return 0
  if (len >= 3 && (raw[i + 2] & 0xc0) !== 0x80) return 0
  if (len === 4 && (raw[i + 3] & 0xc0) !== 0x80) return 0
  return len
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true })

// A field as the batch holds it: { bytes: well-formed UTF-8, units: its
// length in UTF-16 units, text: the text when the field was well-formed (a
// word is found again only by such a text), raw: the bytes that a word's
// hash is taken over }.
function fieldOf(value) {
  if (!(value instanceof Uint8Array)) {
    const text = `${value ?? ''}`
    const wellFormed = typeof text.toWellFormed === 'function' ? text.toWellFormed() : text
    const bytes = encoder.encode(wellFormed)
    return { bytes, units: wellFormed.length, text: wellFormed, raw: bytes }
  }
  const out = []
  let units = 0
  let bad = false
  for (let i = 0; i < value.length; ) {
    if (value[i] < 0x80) {
      out.push(value[i++])
      units++
      continue
    }
    const len = sequenceLength(value, i)
    if (len === 0) {
      out.push(0xef, 0xbf, 0xbd)
      units++
      i++
      bad = true
    } else {
      for (let k = 0; k < len; k++) out.push(value[i + k])
      units += len === 4 ? 2 : 1
      i += len
    }
  }
  const bytes = Uint8Array.from(out)
  return { bytes, units, text: bad ? null : strictUtf8.decode(bytes), raw: value }
}

// Returns the batch as a Uint8Array of exactly its length.
export function writeByteBatch(records, { source = '', continues = false } = {}) {
  // The records' data: all-ASCII ones in the narrow part, the others apart
  // and placed after it.
  let narrow = new Uint8Array(64 * 1024)
  let narrowBytes = 0
  const narrowEnds = []
  const wide = []
  let wideBytes = 0
  let wideUnits = 0
  const wideEnds = []
  const wideRecords = []
  // The words, each written once (as the program finds them again).
  const wordTexts = []
  const wordBytes = []
  let wordTextBytes = 0
  let wordUnits = 0
  const wordEnds = []
  const recent = new Uint32Array(recentWords)
  const lastWord = [0, 0, 0, 0, 0]
  let haveLast = false
  const refs = []

  // The program compares the bytes it received with the words it wrote, so a
  // field that was no UTF-8 never finds one.
  const word = (k, value) => {
    // Most records repeat the record before in each field; many others name
    // a word of a few records before. Both are found without encoding.
    if (typeof value === 'string' || value === undefined || value === null) {
      const text = `${value ?? ''}`
      if (haveLast && wordTexts[lastWord[k]] === text) return lastWord[k]
      const known = recent[hashText(text) % recentWords]
      if (known !== 0 && wordTexts[known - 1] === text) return (lastWord[k] = known - 1)
    }
    const field = fieldOf(value)
    const text = field.text
    if (haveLast && text !== null && wordTexts[lastWord[k]] === text) return lastWord[k]
    const slot = hashBytes(field.raw) % recentWords
    const known = recent[slot]
    if (known !== 0 && text !== null && wordTexts[known - 1] === text) return (lastWord[k] = known - 1)
    const index = wordTexts.length
    wordTexts.push(text)
    wordBytes.push(field.bytes)
    wordTextBytes += field.bytes.length
    wordUnits += field.units
    wordEnds.push(wordUnits)
    recent[slot] = index + 1
    return (lastWord[k] = index)
  }

  // Copies an ASCII text into the narrow part; false (and nothing kept) for
  // any other text.
  const putAscii = (text) => {
    if (narrow.length < narrowBytes + text.length) {
      const grown = new Uint8Array(2 * (narrowBytes + text.length))
      grown.set(narrow.subarray(0, narrowBytes))
      narrow = grown
    }
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i)
      if (c >= 0x80) return false
      narrow[narrowBytes + i] = c
    }
    narrowBytes += text.length
    narrowEnds.push(narrowBytes)
    return true
  }

  records.forEach((record, r) => {
    const data = record.data instanceof Uint8Array ? null : `${record.data ?? ''}`
    if (data === null || !putAscii(data)) {
      const { bytes, units } = fieldOf(record.data)
      if (bytes.length === units) {
        // All ASCII after all (bytes as the program received them).
        putAscii(String.fromCharCode(...bytes))
      } else {
        wide.push(bytes)
        wideBytes += bytes.length
        wideUnits += units
        wideEnds.push(wideUnits)
        wideRecords.push(r)
      }
    }
    const ids = [
      word(0, record.jobId),
      word(1, record.level),
      word(2, record.serviceName),
      word(3, record.time),
      word(4, record.functionName),
    ]
    haveLast = true
    refs.push(ids[0], ids[1], ids[2], ids[3], ids[4])
  })

  const sourceBytes = fieldOf(source).bytes
  const dataBytes = narrowBytes + wideBytes
  const wordTextAt = headerBytes + pad4(dataBytes)
  const sourceAt = wordTextAt + pad4(wordTextBytes)
  const wordEndsAt = sourceAt + pad4(sourceBytes.length)
  const count = records.length
  const total = wordEndsAt + 4 * (wordEnds.length + refs.length + count + wideRecords.length)

  const out = new Uint8Array(total)
  const view = new DataView(out.buffer)
  out.set(narrow.subarray(0, narrowBytes), headerBytes)
  let at = headerBytes + narrowBytes
  for (const part of wide) {
    out.set(part, at)
    at += part.length
  }
  at = wordTextAt
  for (const part of wordBytes) {
    out.set(part, at)
    at += part.length
  }
  out.set(sourceBytes, sourceAt)
  at = wordEndsAt
  // The wide records' ends count from the start of the whole data text.
  const tables = [wordEnds, refs, narrowEnds, wideEnds.map((end) => end + narrowBytes), wideRecords]
  for (const table of tables) {
    if (littleEndian) {
      new Uint32Array(out.buffer, at, table.length).set(table)
      at += 4 * table.length
      continue
    }
    for (const value of table) {
      view.setUint32(at, value, true)
      at += 4
    }
  }
  const header = [
    batchMagic,
    batchVersion,
    headerBytes,
    continues ? flagContinues : 0,
    count,
    wordEnds.length,
    sourceBytes.length,
    wordTextBytes,
    dataBytes,
    wordUnits,
    narrowBytes + wideUnits,
    wideRecords.length,
  ]
  header.forEach((value, i) => view.setUint32(4 * i, value, true))
  return out
}
