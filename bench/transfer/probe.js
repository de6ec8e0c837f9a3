// The probe page: receives byte batches through the web process extension and
// answers with what it decoded. ?mode=check answers with the records as the
// record list gives them, and the batch's number and flags; otherwise with
// counts and the decoding time.
import { decodeByteBatch } from './transfer/byteBatch.js'
import { RecordList } from './store/recordList.js'

const mode = new URL(window.location.href).searchParams.get('mode')

window.__lumaxoDeliverBytes = (buffer, byteLength, number, flags) => {
  const start = performance.now()
  const decoded = decodeByteBatch(buffer, byteLength)
  const ms = performance.now() - start
  if (decoded === null) throw new Error('the batch could not be decoded')
  const { batch, meta } = decoded
  if (mode === 'check') {
    const list = new RecordList(batch.count > 0 ? batch.words[batch.refs[0]] : '')
    list.pushPacked(batch, Array.from({ length: batch.count }, (_, i) => i))
    return JSON.stringify([list.toArray(), meta, { number, flags }])
  }
  const last = batch.count > 0 ? batch.packedDataOf(batch.count - 1) : ''
  return JSON.stringify({ records: batch.count, units: batch.text.length + batch.wide.length, ms, last })
}
document.getElementById('status').textContent = 'ready'
window.webkit.messageHandlers.probeReady.postMessage('ready')
