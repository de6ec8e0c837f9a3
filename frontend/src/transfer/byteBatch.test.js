import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { addLogData, createJobStore, saveAllLogData, storedCount } from '../store/jobStore.js'
import { RecordList } from '../store/recordList.js'
import { writeByteBatch } from '../../test-support/byteBatchWriter.js'
import { fakeExtension } from '../../test-support/fakeExtension.js'
import { decodeByteBatch } from './byteBatch.js'

// The same records written by the program's byte-batch writer and by its JSON
// writer (checked against both writers by tests/shared_batch_test.cpp).
const fixture = (name) =>
  readFileSync(fileURLToPath(new URL(`../../../tests/fixtures/transfer/${name}`, import.meta.url)))
const batchBytes = fixture('records.batch')
const asJson = JSON.parse(fixture('records.json').toString('utf8'))

function freshBuffer() {
  return batchBytes.buffer.slice(batchBytes.byteOffset, batchBytes.byteOffset + batchBytes.length)
}

function records(decoded) {
  const list = new RecordList('')
  list.pushPacked(decoded.batch, Uint32Array.from({ length: decoded.batch.count }, (_, i) => i))
  // eslint-disable-next-line no-unused-vars -- `no` is left out: the JSON records have no number
  return list.toArray().map(({ no, ...fields }) => fields)
}

describe('decodeByteBatch', () => {
  it('reads every record as the program wrote it', () => {
    const decoded = decodeByteBatch(freshBuffer())
    expect(decoded).not.toBeNull()
    expect(records(decoded)).toEqual(asJson)
    expect(decoded.meta).toEqual({ source: 'tcp:127.0.0.1:9#1', continues: true })
  })

  it('reads a batch at the start of a larger, reused buffer', () => {
    const reused = new Uint8Array(batchBytes.length + 1000).fill(0xff)
    reused.set(batchBytes)
    const decoded = decodeByteBatch(reused.buffer, batchBytes.length)
    expect(records(decoded)).toEqual(asJson)
    // What it returns is a copy: the next batch overwrites the buffer.
    reused.fill(0)
    expect(records(decoded)).toEqual(asJson)
  })

  // One record in the fixture has ASCII data beside an empty one: they stay
  // one byte a character, apart from the rest.
  it('keeps the ASCII records\' data apart from the others\'', () => {
    const { batch } = decodeByteBatch(freshBuffer())
    // eslint-disable-next-line no-control-regex -- all of ASCII, its control characters too
    const ascii = (s) => /^[\x00-\x7f]*$/.test(s)
    expect(batch.text).toBe(asJson.filter((r) => ascii(r.data)).map((r) => r.data).join(''))
    expect(batch.wide).toBe(asJson.filter((r) => !ascii(r.data)).map((r) => r.data).join(''))
    expect(batch.text.length).toBeGreaterThan(0)
  })

  it('keeps word indexes in the narrowest array that holds them', () => {
    const { batch } = decodeByteBatch(freshBuffer())
    expect(batch.refs).toBeInstanceOf(Uint8Array)
    expect(Array.from(batch.refs.subarray(0, 5))).toEqual([0, 1, 2, 3, 4])
  })

  // The cases that a decoder could get wrong: text beyond U+FFFF (two units),
  // a cut sequence (one U+FFFD per byte, and never joined with the next
  // record's continuation byte), a leading byte-order mark, empty fields.
  it.each([
    { name: 'beyond U+FFFF', record: 2, data: '\u{1F600} beyond \u{1D11E}' },
    { name: 'a cut sequence', record: 3, data: 'cut \uFFFD\uFFFD' },
    { name: 'its continuation in the next record', record: 4, data: '\uFFFD continues the cut' },
    { name: 'a cut four-byte sequence', record: 5, data: 'cut four \uFFFD\uFFFD\uFFFD' },
    { name: 'empty data', record: 7, data: '' },
    { name: 'a byte-order mark', record: 8, data: '\uFEFFmark' },
  ])('$name', ({ record, data }) => {
    const got = records(decodeByteBatch(freshBuffer()))
    expect(got[record].data).toBe(data)
    expect(got[record].data).toBe(asJson[record].data)
  })

  // A read with no whole record yet still goes to the page, as a batch of none.
  it('reads a batch without records or words', () => {
    const header = new DataView(new ArrayBuffer(48))
    ;[0x42584d4c, 2, 48].forEach((v, i) => header.setUint32(4 * i, v, true))
    const decoded = decodeByteBatch(header.buffer)
    expect(decoded).not.toBeNull()
    expect(decoded.batch.count).toBe(0)
    expect(decoded.meta).toEqual({ source: '', continues: false })
  })

  it('keeps invalid bytes of short texts as one U+FFFD each', () => {
    const got = records(decodeByteBatch(freshBuffer()))
    expect(got[5].jobId).toBe('j\uFFFD\u00E9')
    expect(got[3].functionName).toBe('\uFFFD\uFFFD')
    expect(got[7].serviceName).toBe('')
  })

  // Layout: header 48 bytes; see byteBatch.js for the field order.
  const u32 = (buffer, at, value) => new DataView(buffer).setUint32(at, value, true)
  // The fixture's ten records: refs, data ends, then the wide records.
  const refsAt = (b) => b.byteLength - 4 * new DataView(b).getUint32(44, true) - 4 * 10 - 20 * 10
  it.each([
    { name: 'not an ArrayBuffer', change: () => new Uint8Array(64) },
    { name: 'a cut header', change: (b) => b.slice(0, 40) },
    { name: 'another magic', change: (b) => (u32(b, 0, 1), b) },
    { name: 'another version', change: (b) => (u32(b, 4, 1), b) },
    { name: 'a record more than the tables hold', change: (b) => (u32(b, 16, 11), b) },
    { name: 'a byte after the end', change: (b) => { const c = new Uint8Array(b.byteLength + 4); c.set(new Uint8Array(b)); return c.buffer } },
    { name: 'data units that the text does not have', change: (b) => (u32(b, 40, new DataView(b).getUint32(40, true) - 1), b) },
    { name: 'a word index past the words', change: (b) => (u32(b, refsAt(b), 9999), b) },
    { name: 'data ends out of order', change: (b) => (u32(b, refsAt(b) + 20 * 10, 4000), b) },
    { name: 'more wide records than records', change: (b) => (u32(b, 44, 11), b) },
    { name: 'a wide record past the records', change: (b) => (u32(b, b.byteLength - 4, 10), b) },
    { name: 'wide records out of order', change: (b) => (u32(b, b.byteLength - 4, 0), b) },
    { name: 'a length past the buffer', change: (b) => [b, b.byteLength + 4] },
  ])('drops a batch with $name', ({ change }) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const changed = change(freshBuffer())
    expect(Array.isArray(changed) ? decodeByteBatch(...changed) : decodeByteBatch(changed)).toBeNull()
    expect(error).toHaveBeenCalled()
    error.mockRestore()
  })
})

// The writer the page's tests and benchmark use (test-support) writes what the
// program's writer writes, byte for byte: what the tests deliver is what the
// page gets.
describe('the tests\' byte-batch writer', () => {
  // As tests/shared_batch_test.cpp makes the fixture's records: bytes as the
  // program received them, some of them no UTF-8.
  const raw = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0))
  const fixtureData = [
    'plain ASCII',
    'h\xC3\xA9llo w\xC3\xB6rld \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4',
    '\xF0\x9F\x98\x80 beyond \xF0\x9D\x84\x9E',
    'cut \xE2\x82',
    '\xAC continues the cut',
    'cut four \xF0\x9F\x98',
    'overlong \xC0\xAF surrogate \xED\xA0\x80 above \xF4\x90\x80\x80 \xFF',
    '',
    '\xEF\xBB\xBFmark',
    '<b>&amp;</b> \xE2\x80\xA8 "q" \\ \t\n',
  ]
  const fixtureRecords = fixtureData.map((data, i) => ({
    jobId: raw(i < 5 ? 'job-1' : 'j\xFF\xC3\xA9'),
    level: i % 2 === 0 ? 'Info' : '',
    serviceName: i === 7 ? '' : raw('svc \xF0\x9F\x98\x80'),
    time: `12:00:0${i}`,
    functionName: raw(i === 3 ? '\xE2\x82' : 'f'),
    data: raw(data),
  }))

  it('writes the fixture as the program does', () => {
    const written = writeByteBatch(fixtureRecords, { source: 'tcp:127.0.0.1:9#1', continues: true })
    expect(Array.from(written)).toEqual(Array.from(batchBytes))
  })

  // The same records as text: a word that came as no UTF-8 is written again
  // by the program each time, a text found again once.
  it('writes each well-formed word once', () => {
    const written = writeByteBatch(asJson, { source: 'tcp:127.0.0.1:9#1', continues: true })
    const { batch } = decodeByteBatch(written.buffer)
    expect(new DataView(batchBytes.buffer, batchBytes.byteOffset).getUint32(20, true) - batch.words.length).toBe(4)
    expect(new Set(batch.words).size).toBe(batch.words.length)
    expect(records({ batch })).toEqual(asJson)
  })

  // The worked example of src/transfer/byte_batch.h.
  it('writes the layout\'s worked example', () => {
    const base = { jobId: 'j', serviceName: 's', time: 'T', functionName: 'f' }
    const written = writeByteBatch(
      [
        { ...base, level: 'Info', data: 'h\u00e9' },
        { ...base, level: 'Warn', data: '' },
      ],
      { source: 'tcp:a#1', continues: false },
    )
    const u32s = (from, to) => Array.from(new Uint32Array(written.buffer.slice(from, to)))
    expect(written.length).toBe(148)
    expect(u32s(0, 48)).toEqual([0x42584d4c, 2, 48, 0, 2, 6, 7, 12, 3, 12, 2, 1])
    expect(String.fromCharCode(...written.subarray(48, 72))).toBe('h\xC3\xA9\0jInfosTfWarntcp:a#1\0')
    expect(u32s(72, 148)).toEqual([1, 5, 6, 7, 8, 12, 0, 1, 2, 3, 4, 0, 5, 2, 3, 4, 0, 2, 0])
    const { batch, meta } = decodeByteBatch(written.buffer)
    expect(meta).toEqual({ source: 'tcp:a#1', continues: false })
    expect([0, 1].map((r) => [batch.levelOf(r), batch.packedDataOf(r)])).toEqual([
      ['Info', 'h\u00e9'],
      ['Warn', ''],
    ])
  })
})

// The page's delivery function (bridge.js) and the store: a delivered batch
// is stored, its first record joined to the last one stored from its source.
describe('a batch delivered as bytes', () => {
  const source = 'tcp:127.0.0.1:9#1'
  const earlier = { ...asJson[0], data: 'before the cut ' }
  const subscribed = []
  let bridge
  let deliverBytes
  beforeAll(async () => {
    vi.stubGlobal('window', { lumaxo: { on: (name) => subscribed.push(name) } })
    bridge = await import('../bridge.js')
    deliverBytes = fakeExtension(() => window.__lumaxoDeliverBytes)
  })
  afterAll(() => vi.unstubAllGlobals())

  it('is stored, its first record joined to its source\'s last', () => {
    const state = createJobStore()
    bridge.onRecordBatch((batch, meta) => addLogData(state, batch, meta))
    expect(deliverBytes(writeByteBatch([earlier], { source, continues: false }))).toBe('')
    expect(deliverBytes(batchBytes)).toBe('')

    expect(storedCount(state)).toBe(asJson.length)
    const saved = JSON.parse(JSON.stringify(saveAllLogData(state)))
    const want = {}
    for (const r of [{ ...asJson[0], data: `before the cut ${asJson[0].data}` }, ...asJson.slice(1)]) {
      ;(want[r.jobId] ??= []).push({ ...r, no: want[r.jobId].length + 1 })
    }
    expect(saved).toEqual(want)
    // Records come only this way: the page takes none from the JSON events.
    expect(subscribed).toEqual([])
  })

  it('that is malformed reaches no handler', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    let calls = 0
    bridge.onRecordBatch(() => calls++)
    const broken = Uint8Array.from(batchBytes)
    new DataView(broken.buffer).setUint32(0, 1, true)
    expect(() => deliverBytes(broken)).toThrow(/could not read/)
    expect(calls).toBe(0)
    error.mockRestore()
  })
})
