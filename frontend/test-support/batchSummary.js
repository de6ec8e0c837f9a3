// What the program's index says of a stored batch (src/store/batch_summary.h),
// worked out here from the batch's bytes for the page's tests: record 0 apart,
// then each job of records 1.. in the order it comes, with the runs [start,
// length] of its records, its counts by level and its first service name.
//
//   summarize(writeByteBatch(records, meta), 7)  // the summary of batch 7

import { decodeByteBatch } from '../src/transfer/byteBatch.js'

export function summarize(bytes, number) {
  const { batch, meta } = decodeByteBatch(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length))
  const jobs = []
  for (let r = 1; r < batch.count; r++) {
    const id = batch.jobIdOf(r)
    let job = jobs.find((j) => j.id === id)
    if (job === undefined) jobs.push((job = { id, service: batch.serviceNameOf(r), levels: {}, runs: [] }))
    job.levels[batch.levelOf(r)] = (job.levels[batch.levelOf(r)] ?? 0) + 1
    const last = job.runs.at(-1)
    if (last !== undefined && last[0] + last[1] === r) last[1]++
    else job.runs.push([r, 1])
  }
  return {
    number,
    count: batch.count,
    source: meta.source,
    continues: meta.continues,
    head: { job: batch.jobIdOf(0), level: batch.levelOf(0), service: batch.serviceNameOf(0) },
    jobs,
  }
}
