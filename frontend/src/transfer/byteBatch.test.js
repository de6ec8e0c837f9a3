import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { addLogData, createJobStore, saveAllLogData, storedCount } from '../store/jobStore.js'
import { RecordList } from '../store/recordList.js'
import { pack } from '../../test-support/pack.js'
import { decodeByteBatch } from './byteBatch.js'

// The same records written by the shell's shared-memory writer and by its JSON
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
  list.pushPacked(decoded.batch, Array.from({ length: decoded.batch.count }, (_, i) => i))
  // eslint-disable-next-line no-unused-vars -- `no` is left out: the JSON records have no number
  return list.toArray().map(({ no, ...fields }) => fields)
}

describe('decodeByteBatch', () => {
  it('reads every record as the JSON path does', () => {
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

// The page's delivery function (bridge.js) and the store: a delivered batch
// lands as the same batch sent as JSON does, its first record joined to the
// last one stored from its source.
describe('a batch delivered as bytes', () => {
  const source = 'tcp:127.0.0.1:9#1'
  const earlier = [{ ...asJson[0], data: 'before the cut ' }]
  const subscribed = []
  let bridge
  beforeAll(async () => {
    vi.stubGlobal('window', { lumaxo: { on: (name) => subscribed.push(name) } })
    bridge = await import('../bridge.js')
  })
  afterAll(() => vi.unstubAllGlobals())

  it('is stored as the JSON event is, continuation and all', () => {
    const viaBytes = createJobStore()
    bridge.EventsOn('addLogData', (batch, meta) => addLogData(viaBytes, batch, meta))
    addLogData(viaBytes, pack(earlier), { source, continues: false })
    expect(window.__lumaxoDeliverBytes(freshBuffer(), batchBytes.length)).toBe('')

    const viaJson = createJobStore()
    addLogData(viaJson, pack(earlier), { source, continues: false })
    addLogData(viaJson, pack(asJson), { source, continues: true })
    expect(storedCount(viaBytes)).toBe(asJson.length)
    const saved = (state) => JSON.parse(JSON.stringify(saveAllLogData(state)))
    expect(saved(viaBytes)).toEqual(saved(viaJson))
    expect(saved(viaBytes)['job-1'][0].data).toBe(`before the cut ${asJson[0].data}`)
    // The JSON event still reaches its subscribers through the shell's bridge.
    expect(subscribed).toEqual(['addLogData'])
  })

  it('that is malformed reaches no handler', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    let calls = 0
    bridge.EventsOn('addLogData', () => calls++)
    const broken = freshBuffer()
    new DataView(broken).setUint32(0, 1, true)
    expect(() => window.__lumaxoDeliverBytes(broken, batchBytes.length)).toThrow(/could not read/)
    expect(calls).toBe(0)
    error.mockRestore()
  })
})
